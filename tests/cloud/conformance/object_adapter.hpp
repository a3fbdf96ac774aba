#pragma once
// The part of an adapter whose service keeps objects by key in buckets (or containers, items):
// the first segment of a path is the bucket, the rest joined by "/" the key, and a folder stands
// only as the prefix of the keys below it. The objects a row adds are kept here too, so that the
// names in a folder can be told without the fake listing them.
#include <map>
#include <set>
#include <string>

#include "conformance.hpp"

namespace quillon::engine::cloud::conformance {

class ObjectAdapter : public Adapter {
 public:
  // The key of a name in a folder ({bucket, a, b} and x: "a/b/x").
  static std::string key_of(const Segments& folder, const std::string& name) {
    std::string key;
    for (std::size_t i = 1; i < folder.size(); ++i) key += folder[i] + "/";
    return key + name;
  }

  void add_folder(const Segments& parent, const std::string&) override {
    EXPECT_FALSE(parent.empty()) << "the rows make no buckets";
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    const std::string key = key_of(folder, name);
    added_[folder.at(0)].insert(key);
    put_object(folder.at(0), key, std::move(bytes));
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    if (folder.empty()) return {};
    const std::string lead = key_of(folder, "");
    for (const auto& key : added_[folder[0]]) {
      if (!key.starts_with(lead)) continue;
      const std::string rest = key.substr(lead.size());
      out.insert(rest.substr(0, rest.find('/')));
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    return object_bytes(folder.at(0), key_of(folder, name));
  }

 protected:
  virtual void put_object(const std::string& bucket, const std::string& key, std::string bytes) = 0;
  virtual std::optional<std::string> object_bytes(const std::string& bucket,
                                                  const std::string& key) = 0;

 private:
  std::map<std::string, std::set<std::string>> added_;
};

// What cannot apply to a service that keeps objects by key.
inline constexpr std::string_view kKeyPrefixFolders =
    "a folder is the prefix of its objects' keys: \"a/b\" is the folder b in a";
inline constexpr std::string_view kKeyedCreate = "folders are key prefixes: no id comes back";
inline constexpr std::string_view kKeysBesidePrefixes =
    "a file is a key and a folder the prefix of other keys: the two stand side by side, and "
    "neither can replace the other";
// Excused for a step the store lacks, not because the case cannot apply: its upload is still
// its own rather than the base's upload frame, and a failed one ends without "Transfer failed"
// until it is moved onto the frame.
inline constexpr std::string_view kUploadNotYetFramed =
    "the store's upload is not on the base's upload frame yet: a failure ends without its "
    "closing line";
inline constexpr std::string_view kKeysSign =
    "the access key and secret sign every request: there is no sign-in to renew";

}  // namespace quillon::engine::cloud::conformance
