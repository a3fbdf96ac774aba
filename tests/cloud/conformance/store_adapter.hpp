#pragma once
// The part of an adapter whose fake keeps its items in a FakeItemStore: items are added and
// looked at by raw names, walked from the store's root.
#include <optional>
#include <string>
#include <vector>

#include "conformance.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::engine::cloud::conformance {

class StoreAdapter : public Adapter {
 public:
  void add_folder(const Segments& parent, const std::string& name) override {
    store().add_folder(id_of(parent).value(), name);
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    store().add_file(id_of(folder).value(), name, std::move(bytes));
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::vector<std::string> out;
    if (auto id = id_of(folder)) {
      for (const auto& item : store().children(*id)) out.push_back(item.name);
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    auto id = id_of(folder);
    if (!id) return std::nullopt;
    const auto found = store().find(*id, name);
    if (found.size() != 1 || found.front().is_dir) return std::nullopt;
    return found.front().bytes;
  }

  // The id of the item at raw names from the root; none when a name is missing or repeated.
  std::optional<std::string> id_of(const Segments& path) {
    std::string id = store().root();
    for (const auto& name : path) {
      const auto found = store().find(id, name);
      if (found.size() != 1) return std::nullopt;
      id = found.front().id;
    }
    return id;
  }

 protected:
  virtual test::FakeItemStore& store() = 0;
};

}  // namespace quillon::engine::cloud::conformance
