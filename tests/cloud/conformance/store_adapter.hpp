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

  void refuse_folders_in(const Segments& folder) override {
    store().refuse_folders_in(id_of(folder).value());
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

// The part of an adapter whose fake seals what it holds (the end-to-end encrypted services):
// items are added through the fake, which seals their names, keys and contents as the account
// would, and a file's bytes are what the fake opens of it.
template <class Fake>
class SealedStoreAdapter : public StoreAdapter {
 public:
  void add_folder(const Segments& parent, const std::string& name) override {
    fake().add_folder(id_of(parent).value(), name);
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    fake().add_file(id_of(folder).value(), name, bytes);
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    auto id = id_of(folder);
    if (!id) return std::nullopt;
    const auto found = store().find(*id, name);
    if (found.size() != 1 || found.front().is_dir) return std::nullopt;
    return fake().content(found.front().id);
  }

 protected:
  virtual Fake& fake() = 0;
  test::FakeItemStore& store() override { return fake().store(); }
};

}  // namespace quillon::engine::cloud::conformance
