// SugarSync in the conformance suite: FakeSugarSync, signed in through the app authorization (a
// refresh token) and access tokens; folder contents in pages by "start" with "hasMore", folders
// made with their address in Location, files read at "{ref}/data".
#include <fmt/format.h>

#include <vector>

#include "conformance.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_sugarsync.hpp"

namespace quillon::engine::cloud::conformance::sugarsync_adapter {
namespace {

using test::FakeSugarSync;

// Drives the SugarSync backend against its fake, with items seeded and looked up through the
// fake's store. start() supplies the application keys and the user's password, from which the
// backend has to obtain its own tokens. The other hooks bend single answers: scripted listing
// pages, a creation without an address, or refused folder reads. The declaration below heads the
// XML of the scripted pages.
constexpr std::string_view kDeclaration =
    R"(<?xml version="1.0" encoding="UTF-8" standalone="yes"?>)";

// Reads the offset of the wanted page: "start=500&max=100" gives 500, as stoul stops at the "&",
// and a query without "start=" gives 0, the first page.
std::size_t asked_start(const test::RecordedRequest& request) {
  const auto at = request.query.find("start=");
  return at == std::string::npos ? 0 : std::stoul(request.query.substr(at + 6));
}

class SugarSyncAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolSugarSync;
    site.host = fake_.service().base_url();
    core::server_set_extra_setting(site, "app_id", FakeSugarSync::kApp);
    core::server_set_extra_setting(site, "access_key_id", FakeSugarSync::kKeyId);
    core::server_set_extra_setting(site, "private_access_key", FakeSugarSync::kPrivateKey);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeSugarSync::kUser;
    credentials.password = FakeSugarSync::kPassword;
    servers = {&fake_.service()};
    // The last two entries are fragments of token addresses and not whole values.
    secrets = {FakeSugarSync::kPassword, FakeSugarSync::kPrivateKey, "/app-authorization/r",
               "/authorization/a"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // Scripts the contents of the top folder alone; other folders keep the fake's own listing. The
  // base address is copied into the handler because each file's ref must be a full address.
  void serve_pages(PageSource source) override {
    const std::string base = fake_.service().base_url();
    fake_.service().route("GET", "/folder/" + fake_.top() + "/contents",
                          [source, base](const test::RecordedRequest& request) {
                            const ScriptedPage page = source();
                            // The server names where its page ends: the next one starts after.
                            const std::size_t start = asked_start(request);
                            // Two names from start 0 with next_number 2 give end 1 and hasMore
                            // true, so the next page begins at 2. On the last page end is start
                            // plus the count: one name from 2 gives 3. A next_number of 0 would
                            // wrap to a huge end, so scripted pages must number from 1 up.
                            const std::size_t end =
                                page.next ? page.next_number - 1 : start + page.names.size();
                            std::string body = fmt::format(
                                "{}<collectionContents start=\"{}\" hasMore=\"{}\" end=\"{}\">",
                                kDeclaration, start, page.next ? "true" : "false", end);
                            for (const auto& name : page.names) {
                              body += fmt::format(
                                  "<file><displayName>{}</displayName><ref>{}/file/id-{}</ref>"
                                  "<size>1</size><lastModified>2024-01-01T00:00:00Z"
                                  "</lastModified><presentOnServer>true</presentOnServer></file>",
                                  name, base, name);
                            }
                            return test::FakeResponse::xml(body + "</collectionContents>");
                          });
  }
  // The folder is still requested as usual, but the reply lacks the Location header that would
  // carry its address.
  void answer_create_without_id() override { fake_.omit_location(true); }
  // Scripts eight refusals for folder reads and leaves the token requests alone, so the backend
  // can get a new token and be refused again. The supply is finite: a case needing more than eight
  // reads would run past it.
  void refuse_every_token() override {
    fake_.service().script(
        "GET", "/folder/",
        std::vector<test::FakeResponse>(8, test::FakeResponse::text(401, "Authorization expired")));
  }
  // Counts requests for access tokens, the first sign-in included, since start() stores a password
  // and no token.
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", "/authorization"); }
  // The file must already be in the store, since its id is part of the path and value() throws
  // without one.
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&fake_.service(), "GET", fmt::format("/file/{}/data", id_of(path).value())};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeSugarSync fake_;
  sugarsync::SugarSyncBackend backend_;
};

// Gives no not_applicable list, so no case is excused for this service.
const bool kSugarSync = register_adapter({
    .service = "SugarSync",
    .protocol = core::kProtocolSugarSync,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<SugarSyncAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::sugarsync_adapter
