#pragma once
// A Yandex Disk served by the fake HTTP service, as the disk REST interface behaves for the
// calls the backend makes: the token endpoint's refresh grant, the disk's account fields,
// resources listed in pages (with or without "total", or ignoring the offset as a faulty
// server would), folders made with PUT (409 when there), deletes and moves that finish at once
// or with 202 and an operation link, download and upload links on a second service that holds
// the content, and the custom property an upload's time is kept in.
//
// Interface requests must carry "Authorization: OAuth {token}" with a token the fake issued
// (else 401); content requests must carry none (else 400). Paths start with "disk:/" or, for
// the app folder, "app:/" (a folder of its own). Tests add routes or scripts on service() to
// play other replies; those win over the fake.
#include <cstdint>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "support/fake_drive_kit.hpp"
#include "support/fake_http_service.hpp"
#include "support/fake_item_store.hpp"

namespace quillon::test {

class FakeYandex {
 public:
  static constexpr const char* kClientId = "yandex-app";
  static constexpr const char* kLogin = "ivan";

  explicit FakeYandex(bool tls = false);
  FakeYandex(const FakeYandex&) = delete;
  FakeYandex& operator=(const FakeYandex&) = delete;

  FakeHttpService& service() { return service_; }
  FakeHttpService& content() { return content_; }
  std::string base_url() const { return service_.base_url(); }

  std::pair<std::string, std::string> issue_tokens();
  void expire_access_tokens();

  // How listings page: without "total", and a server that ignores "offset".
  void omit_total(bool omit);
  void ignore_offset(bool ignore);
  // Deletes and moves answer 202 with an operation link that reports "in-progress" this many
  // times before `final_status`; the link's base (default: this service's API base).
  void set_async(int polls, std::string final_status = "success");
  void set_operation_base(std::string base);
  // Where transfer links point (default: the content service's base URL).
  void set_link_base(std::string base);
  // Upload links name an operation the upload must wait for.
  void set_upload_operation(bool on);

  FakeItemStore& store() { return store_; }
  // Paths without the "disk:" root ("/a/b"); the app folder is "/Applications/Quillon".
  std::string add_folder(const std::string& path);
  std::string add_file(const std::string& path, std::string bytes,
                       std::optional<std::string> kept_time = std::nullopt);
  std::optional<std::string> file(const std::string& path) const;
  bool exists(const std::string& path) const;
  // The time an upload kept ("custom_properties"."rclone_modified").
  std::optional<std::string> kept_time(const std::string& path) const;
  std::vector<RecordedRequest> requests_to(const std::string& path) const;
  int operation_polls() const;

 private:
  struct State;
  FakeResponse answer(const RecordedRequest& request);
  FakeResponse answer_content(const RecordedRequest& request);

  std::shared_ptr<State> state_;
  FakeItemStore store_;
  FakeHttpService service_;
  FakeHttpService content_;
};

}  // namespace quillon::test
