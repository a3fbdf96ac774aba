#pragma once
// An Akamai NetStorage upload account served by the fake HTTP service, as the NetStorage HTTP
// API behaves for the actions the backend sends: dir listings as XML, ranged downloads,
// uploads with their time, mkdir and rmdir of empty folders, delete and rename. Every request
// must carry the ACS headers of version 5: the action, the authentication data naming the
// fake's key name, and the HMAC-SHA256 signature that the fake recomputes from the path as
// received with the account's key; anything else is answered 403.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeNetStorage {
 public:
  static constexpr const char* kKeyName = "uploader";
  static constexpr const char* kKey = "s3cr3t-key+/=";
  static constexpr const char* kCpCode = "123456";

  FakeNetStorage();

  // "http://127.0.0.1:PORT".
  std::string endpoint() const { return service_.base_url(); }
  FakeHttpService& service() { return service_; }

  // Paths are absolute, below "/" and the CP code ("/123456/a/b.txt").
  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string content, std::int64_t mtime = 0);
  std::optional<std::string> file(const std::string& path) const;
  std::optional<std::int64_t> file_mtime(const std::string& path) const;
  bool has_folder(const std::string& path) const;
  // The unique ids of every signed request so far.
  std::vector<std::string> unique_ids() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
