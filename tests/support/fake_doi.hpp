#pragma once
// The public side of DOI-addressed datasets on one fake service: the resolver's handle
// interface under "/api/handles/", landing pages under "/landing/", InvenioRDM records
// ("/api/records/{id}" with their "self" link and "/files"), Dataverse datasets by
// "persistentId", and the files' content with ranged reads. Every request must come without
// credentials; one that carries an Authorization header or a cookie is refused with 400.
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::test {

class FakeDoi {
 public:
  explicit FakeDoi(FakeHttpService& service);

  // A handle that resolves to this landing page (responseCode 1).
  void publish(const std::string& doi, const std::string& landing_url);
  // A landing page under "/landing/{name}" with its Link header (none when empty).
  void landing(const std::string& name, std::string link_header = {});
  // An InvenioRDM record with these file entries ("key", "size", "updated"; "links"."content"
  // is added, pointing at the content of that key).
  void record(const std::string& id, nlohmann::json entries);
  // A Dataverse dataset: its "latestVersion" as given.
  void dataset(const std::string& persistent_id, nlohmann::json version);
  // The bytes under "/content/{name}".
  void content(const std::string& name, std::string bytes);

  std::string url(std::string_view path) const { return service_.url(path); }

  std::map<std::string, nlohmann::json> handles;  // DOI as sent -> the whole reply

 private:
  FakeResponse answer(const RecordedRequest& request);

  FakeHttpService& service_;
  std::mutex mutex_;
  std::map<std::string, std::string> link_headers_;
  std::map<std::string, nlohmann::json> records_;
  std::map<std::string, nlohmann::json> datasets_;
  std::map<std::string, std::string> contents_;
};

}  // namespace quillon::test
