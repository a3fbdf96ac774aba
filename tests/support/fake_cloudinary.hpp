#pragma once
// Cloudinary on two fake services: the API ("/v1_1/{cloud}/...") with the administration calls
// under Basic authorization (ping, folders, resources by asset folder, folder creation and
// removal, resource updates) and the signed upload interface (uploads whole or in chunks named
// by X-Unique-Upload-Id and Content-Range, destroy), whose signatures it recomputes; and the
// delivery host (TLS) serving each asset's bytes at its secure address, ranged. A request that
// breaks a rule gets 400 with the rule as its error message.
#include <cstdint>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeCloudinary {
 public:
  struct Resource {
    std::string display_name;
    std::string asset_folder;
    std::string resource_type = "image";
    std::string type = "upload";
    std::string extension;  // of the delivery address
    std::string bytes;
  };

  FakeCloudinary(FakeHttpService& api, FakeHttpService& delivery, std::string cloud,
                 std::string key, std::string secret);

  // The API address a site names as its "upload_prefix".
  std::string api_address() const;

  std::set<std::string> folders;
  std::map<std::string, Resource> resources;  // by public id
  std::size_t page_size = 500;
  std::size_t upload_requests = 0;
  std::string last_upload_id;
  std::mutex mutex;

 private:
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse upload(const RecordedRequest& request, const std::string& resource_type);
  FakeResponse destroy(const RecordedRequest& request);
  FakeResponse page(const RecordedRequest& request, nlohmann::json items, const char* member);
  nlohmann::json describe(const std::string& public_id, const Resource& resource) const;
  // Empty when the parameters carry this account's key and a right signature.
  std::string check_signature(const std::map<std::string, std::string>& fields) const;

  FakeHttpService& api_;
  FakeHttpService& delivery_;
  std::string cloud_, key_, secret_;
  std::map<std::string, std::string> partial_;  // upload id -> bytes so far
};

}  // namespace quillon::test
