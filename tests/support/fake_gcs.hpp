#pragma once
// A Google Cloud Storage project served by the fake HTTP service, as the service's JSON API
// behaves for the requests the backend sends: the token endpoint of a service account (the
// JWT's RS256 signature checked with the public half of the test key, its header and claims
// compared byte for byte with the compact, sorted form), buckets listed, made and removed,
// objects listed with prefixes, a delimiter and page tokens, read whole or by range, their
// resources, multipart uploads, resumable sessions taken chunk by chunk with status queries,
// rewrites in steps with ifGenerationMatch, and deletion.
//
// Every request to the API and the upload endpoints must carry "Authorization: Bearer" with a
// token the fake issued or accepted (else 401); requests to a resumable session need none
// (its address is its key), and one that carries a token must carry a good one. JSON bodies
// must be compact with sorted members (else 400). Tests add routes or scripts on service() to
// play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"
#include "support/rsa_keys.hpp"

namespace quillon::test {

class FakeGcs {
 public:
  static constexpr const char* kClientEmail = "uploader@quillon-test.iam.gserviceaccount.com";
  static constexpr const char* kProject = "123456789";
  static constexpr const char* kScope = "https://www.googleapis.com/auth/devstorage.read_write";

  FakeGcs();
  explicit FakeGcs(FakeHttpService::Config config);
  FakeGcs(const FakeGcs&) = delete;
  FakeGcs& operator=(const FakeGcs&) = delete;

  FakeHttpService& service() { return service_; }
  std::string endpoint() const { return service_.base_url(); }
  std::string token_url() const { return service_.url("/token"); }

  // A service account key file with the test key in that form; without `token_uri` the
  // member is left out.
  std::string key_file(RsaPemForm form, std::string key_id = "key-1",
                       std::optional<std::string> token_uri = std::nullopt) const;
  // A bearer token obtained elsewhere (a browser sign-in) that the API takes.
  void accept_token(const std::string& token);
  // Every token issued or accepted so far is refused from now on.
  void expire_tokens();
  std::size_t tokens_issued() const;
  // The decoded JWT header and claims of the last token request that passed.
  std::string last_jwt_header() const;
  std::string last_jwt_claims() const;
  // Why requests were refused (bad signature, unsorted JSON, ...), one line each.
  std::vector<std::string> refusals() const;

  // Results per listing page at most (the smaller of this and maxResults).
  void set_page_size(std::size_t size);
  // Rewrites finish after this many requests (1: at once).
  void set_rewrite_steps(std::size_t steps);
  // The base URL resumable sessions are given at (default: the service's own).
  void set_session_base(std::string base);

  void add_bucket(const std::string& name);
  // `metadata`: the custom metadata's JSON object text, empty for none.
  void add_object(const std::string& bucket, const std::string& name, std::string bytes,
                  std::string metadata = "");
  bool has_bucket(const std::string& name) const;
  std::optional<std::string> object(const std::string& bucket, const std::string& name) const;
  // The object's resource as the API gives it (JSON text).
  std::optional<std::string> resource(const std::string& bucket, const std::string& name) const;
  std::vector<std::string> objects(const std::string& bucket) const;
  // The body of the last bucket creation and of the last upload's description.
  std::string last_bucket_body() const;
  std::string last_description() const;
  // Sessions started and those that received every byte; whether each chunk carried a bearer.
  std::size_t sessions() const;
  std::size_t finished_sessions() const;
  std::vector<bool> chunk_bearers() const;

  FakeResponse answer(const RecordedRequest& request);

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
