// HiDrive in the conformance suite: FakeHiDrive with its token endpoint; items addressed by
// path, folders listed by offset ("limit={offset},{count}"; a full page with more members after
// it says another follows), files
// fetched from "/2.1/file".
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "store_adapter.hpp"
#include "support/fake_hidrive.hpp"

namespace quillon::engine::cloud::conformance::hidrive_adapter {
namespace {

using nlohmann::json;
using test::FakeHiDrive;

// Runs HiDriveBackend against an in-process FakeHiDrive for the suite's rows. start() points the
// site at the fake and puts an issued token pair, as JSON, in the password field, so a row begins
// signed in. The remaining overrides bend that same fake in place: they replace one route, drop
// its tokens or count what it was asked. start() has to come first, since the site and credentials
// are filled in there.
constexpr std::string_view kTokenPath = "/oauth2/token";

// The offset a listing request asks from ("limit={offset},{count}").
std::size_t asked_offset(const test::RecordedRequest& request) {
  // Adding 6 skips "limit=", and stoul stops at the first character that is no digit, so
  // "limit=200,100" gives 200. A query without a limit counts as offset 0.
  const auto at = request.query.find("limit=");
  if (at == std::string::npos) return 0;
  return std::stoul(request.query.substr(at + 6));
}

class HiDriveAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolHiDrive;
    site.host = fake_.base_url();
    core::server_set_extra_setting(site, "client_id", FakeHiDrive::kClientId);
    core::server_set_extra_setting(site, "client_secret", FakeHiDrive::kClientSecret);
    const auto [access, refresh] = fake_.issue_tokens();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = oauth_token_to_json(Token{access, "Bearer", refresh, ""});
    servers = {&fake_.service()};
    secrets = {access, refresh, FakeHiDrive::kClientSecret};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/2.1/dir", [source](const test::RecordedRequest& request) {
      const ScriptedPage page = source();
      // The offset does not choose the names, which come from source() in call order; it only
      // enters the total. Asked from 200 with 100 names on the page, nmembers is 301 if another
      // page follows and 300 if not.
      const std::size_t offset = asked_offset(request);
      const std::vector<std::string> names = full_page(page, hidrive::kListingPageSize);
      json members = json::array();
      for (const auto& name : names) {
        members.push_back({{"name", name},
                           {"type", "file"},
                           {"id", "id-" + name},
                           {"mtime", 1700000000},
                           {"size", 1}});
      }
      // More members than this page reaches, while another page follows.
      const std::size_t count = offset + names.size() + (page.next ? 1 : 0);
      return test::FakeResponse::json(json{{"nmembers", count}, {"members", members}}.dump());
    });
  }
  // Both steps are needed: expiring alone would let a renewal succeed, so the token route is
  // replaced too, with a reply that is well formed but whose token this handler does not record in
  // the fake.
  void refuse_every_token() override {
    fake_.expire_access_tokens();
    fake_.service().route("POST", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(
          R"({"access_token":"never-taken","token_type":"Bearer","expires_in":3600})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kTokenPath); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/2.1/file"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeHiDrive fake_;
  hidrive::HiDriveBackend backend_;
};

// Initialising this constant is what makes the register_adapter call; make builds a new adapter,
// with its own fake, each time it is called.
const bool kHiDrive = register_adapter({
    .service = "HiDrive",
    .protocol = core::kProtocolHiDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<HiDriveAdapter>(); },
    .not_applicable =
        {
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::hidrive_adapter
