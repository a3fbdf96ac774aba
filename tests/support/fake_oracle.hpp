#pragma once
// An Oracle Object Storage namespace served by the fake HTTP service, as the service's REST
// interface behaves for the requests the backend sends: the namespace, buckets listed in pages,
// objects listed with prefixes and a delimiter, ranged reads, single and multipart uploads,
// renames, deletion. Every request must carry an HTTP signature (version 1, rsa-sha256) over
// date, (request-target) and host (and for a POST over the body's length, type and SHA-256)
// that verifies with the public half of the test key (support/rsa_keys.hpp), under the key id
// of the fake's tenancy, user and fingerprint; anything else is answered 401
// "NotAuthenticated" as the service does.
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeOracle {
 public:
  static constexpr const char* kNamespace = "fakens";
  static constexpr const char* kTenancy = "ocid1.tenancy.oc1..fake";
  static constexpr const char* kUser = "ocid1.user.oc1..fake";
  static constexpr const char* kFingerprint = "12:34:56:78";

  FakeOracle();

  // "http://127.0.0.1:PORT".
  std::string endpoint() const { return service_.base_url(); }
  FakeHttpService& service() { return service_; }

  // Items per listing page (the service's own page size).
  void set_page_size(std::size_t size);
  // The statuses to answer the next part uploads with, one each, before parts succeed again.
  void fail_parts(std::vector<std::uint16_t> statuses);
  // Answers GET "/n/" with this JSON instead of the namespace's name.
  void set_namespace_reply(std::string json);

  void add_bucket(const std::string& name);
  void add_object(const std::string& bucket, const std::string& key, std::string content);
  bool has_bucket(const std::string& name) const;
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
  std::optional<std::string> object_mtime(const std::string& bucket, const std::string& key) const;
  // Multipart uploads still open, and those aborted so far.
  std::size_t open_uploads() const;
  std::size_t aborted_uploads() const;
  // The "headers" parameter of the last signature that verified.
  std::string last_signed_headers() const;

 private:
  struct State;
  template <class Field>
  std::optional<std::string> find_object(const std::string& bucket, const std::string& key,
                                         Field field) const;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
