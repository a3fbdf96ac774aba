#pragma once
// The Internet Archive on two fake services: the web host's metadata documents
// ("/metadata/{item}") and downloads ("/download/{item}/{key}", ranged, with Last-Modified), and
// the IAS3 endpoint's key check ("GET /"), uploads, server-side copies and deletions, each
// checked for the archive's own headers and the "LOW access:secret" authorization. A request
// that breaks a rule gets 400 with the rule as its body.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeInternetArchive {
 public:
  struct File {
    std::string bytes;
    std::string mtime;  // the "x-amz-filemeta-rclone-mtime" it was uploaded with
  };
  struct Item {
    bool dark = false;
    std::map<std::string, File> files;
    nlohmann::json extra = nlohmann::json::array();  // further "files" values, as they stand
  };

  FakeInternetArchive(FakeHttpService& web, FakeHttpService& s3, std::string access = "AK",
                      std::string secret = "SK");

  std::map<std::string, Item> items;
  std::string last_derive;  // "x-archive-queue-derive" of the last upload
  std::mutex mutex;

 private:
  FakeResponse metadata(const RecordedRequest& request);
  FakeResponse download(const RecordedRequest& request);
  FakeResponse ias3(const RecordedRequest& request);
  // Empty when the Authorization header is absent or right; else the complaint.
  std::string check_authorization(const RecordedRequest& request, bool required) const;

  std::string authorization_;
};

}  // namespace quillon::test
