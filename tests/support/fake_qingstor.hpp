#pragma once
// A QingStor zone served by the fake HTTP service, as the service's REST interface behaves for
// the requests the backend sends: the bucket list, object pages with prefixes, a delimiter
// and markers, ranged reads, single and multipart uploads, copies, deletion. Every signed
// request must carry "Authorization: QS {access key}:{signature}" whose HMAC-SHA256 the fake
// recomputes from the request as it arrived (method, Content-MD5, Content-Type, Date, the
// "x-qs-" headers, the path as sent and the signed sub-resources of the query); a mismatch is
// answered 401 "signature_not_match". Unsigned requests pass only while anonymous access is
// allowed. Paths are "/{bucket}/{key}" (the fake listens on 127.0.0.1, so no zone is put in
// front of the host).
#include <cstdint>
#include <deque>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeQingStor {
 public:
  static constexpr const char* kAccessKey = "QYACCESSKEYIDEXAMPLE";
  static constexpr const char* kSecret = "SECRETACCESSKEY/example+secret";

  FakeQingStor();

  // "http://127.0.0.1:PORT".
  std::string endpoint() const { return service_.base_url(); }
  FakeHttpService& service() { return service_; }

  // Why the request's signature does not hold; none when it does (or when it carries none and
  // anonymous access is allowed).
  std::optional<std::string> signature_fault(const RecordedRequest& request) const;

  void allow_anonymous(bool allow);
  // Keys per listing page at most (the service's own page size).
  void set_page_size(std::size_t size);
  // Leaves "next_marker" out of pages that have more.
  void omit_next_marker(bool omit);
  // The statuses to answer the next part uploads with, one each, before parts succeed again.
  void fail_parts(std::vector<std::uint16_t> statuses);
  // Initiates multipart uploads without naming an upload ID.
  void omit_upload_id(bool omit);

  void add_bucket(const std::string& name);
  void add_object(const std::string& bucket, const std::string& key, std::string content);
  bool has_bucket(const std::string& name) const;
  std::optional<std::string> object(const std::string& bucket, const std::string& key) const;
  // Multipart uploads still open, and those aborted so far.
  std::size_t open_uploads() const;
  std::size_t aborted_uploads() const;
  // The string to sign of the last request whose signature held.
  std::string last_string_to_sign() const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
