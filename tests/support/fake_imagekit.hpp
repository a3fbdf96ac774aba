#pragma once
// ImageKit on two fake services: the API and upload interface (Basic authorization with the
// private key and an empty password; folders and files listed with skip/limit paging, uploads
// as one multipart POST, folder creation and removal, file deletion, move and rename), and the
// delivery host (TLS) serving each file's original only with "tr=orig-true", and a private
// file only with a signature it recomputes (HMAC-SHA1 of the path below the endpoint and the
// expiry). A request that breaks a rule gets 400 with the rule as its message.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeImageKit {
 public:
  struct File {
    std::string bytes;
    bool is_private = false;
  };

  FakeImageKit(FakeHttpService& api, FakeHttpService& delivery, std::string private_key);

  // The URL endpoint a site names: the delivery host and "/demo".
  std::string endpoint() const;

  std::set<std::string> folders;      // "/a", "/a/b"
  std::map<std::string, File> files;  // "/a/x.png" -> the file
  std::size_t list_requests = 0;
  std::string last_tags;
  std::mutex mutex;

 private:
  FakeResponse api(const RecordedRequest& request);
  FakeResponse deliver(const RecordedRequest& request);
  FakeResponse list(const RecordedRequest& request);
  FakeResponse upload(const RecordedRequest& request);
  nlohmann::json describe(const std::string& path) const;

  FakeHttpService& api_;
  FakeHttpService& delivery_;
  std::string key_;
};

}  // namespace quillon::test
