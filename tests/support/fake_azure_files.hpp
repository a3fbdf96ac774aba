#pragma once
// An Azure Files share served by the fake HTTP service, as the Azure Files REST interface
// behaves for the requests the backend sends: directory listings in pages, folders that need
// their parent, files created at a size and written in ranges, properties, ranged reads,
// deletion and renames. Every request must carry the account's Shared Key signature, which the
// fake recomputes from the request as received (or, in SAS mode, the SAS token); a wrong one is
// answered 403 "AuthenticationFailed" as the service does.
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeAzureFiles {
 public:
  static constexpr const char* kAccount = "fakeaccount";
  // base64 of the 32 bytes 0x01..0x20.
  static constexpr const char* kKey = "AQIDBAUGBwgJCgsMDQ4PEBESExQVFhcYGRobHB0eHyA=";
  static constexpr const char* kShare = "share";
  static constexpr const char* kSasQuery = "sv=2022-11-02&sp=rwdlc&sig=fakesignature";
  // The message the service sends with a refused signature.
  static constexpr const char* kAuthMessage =
      "Server failed to authenticate the request. Make sure the value of Authorization header "
      "is formed correctly including the signature.";

  FakeAzureFiles();

  // "http://127.0.0.1:PORT/" (the share is its first path segment).
  std::string endpoint() const { return service_.url("/"); }
  FakeHttpService& service() { return service_; }

  // Entries per listing page (the service's own page size).
  void set_page_size(std::size_t size);
  // Answers every range write after the first `ok` ones with this status.
  void fail_ranges_after(std::size_t ok, std::uint16_t status);
  // Holds every range write without an answer (so that a cancel can hit it).
  void stall_ranges(bool stall);

  // The share's content: folders (paths without a leading "/") and files with their bytes.
  void add_folder(const std::string& path);
  void add_file(const std::string& path, std::string content);
  std::optional<std::string> file(const std::string& path) const;
  bool has_folder(const std::string& path) const;
  // From now on no folder is made in this one: 403 "Permission denied", as where the account
  // may not write.
  void refuse_folders_in(const std::string& path);
  std::optional<std::string> file_time(const std::string& path) const;

 private:
  struct State;
  std::shared_ptr<State> state_;
  FakeHttpService service_;
};

}  // namespace quillon::test
