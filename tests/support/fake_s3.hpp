#pragma once
// An S3 service in path style served by the fake HTTP service, for the tests that script what no
// real S3 server would send (the signature itself is proven against s3rver and the signing
// front): the bucket list, ListObjectsV2 pages with a prefix, a delimiter and continuation
// tokens, objects read whole or by range, HEAD, single PUTs, copies named by
// "x-amz-copy-source" and deletion. Tests add routes or scripts on service() to play other
// replies; those win over the fake.
//
//   FakeS3 s3;
//   s3.add_bucket("b");
//   s3.put("b", "a/x.txt", "bytes");
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeS3 {
 public:
  FakeS3();
  FakeS3(const FakeS3&) = delete;
  FakeS3& operator=(const FakeS3&) = delete;

  FakeHttpService& service() { return service_; }
  std::string base_url() const { return service_.base_url(); }

  void add_bucket(const std::string& name);
  void put(const std::string& bucket, const std::string& key, std::string bytes);
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const;

 private:
  struct State {
    std::mutex mutex;
    std::map<std::string, std::map<std::string, std::string>> buckets;
  };
  static FakeResponse answer(State& s, const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
