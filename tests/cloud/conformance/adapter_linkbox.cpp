// Linkbox in the conformance suite: FakeLinkbox, signed in by email for a session token, its
// "open/" calls signed with the API token; folders listed by page number (a page short of full
// is the last), made with a reply that names the new "dirId", files fetched from "/dl/{id}".
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_linkbox.hpp"

namespace quillon::engine::cloud::conformance::linkbox_adapter {
namespace {

using nlohmann::json;
using test::FakeLinkbox;

// A full page, which says another follows.
constexpr std::size_t kPage = 1000;

class LinkboxAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolLinkbox;
    site.host = fake_.service().base_url();
    core::server_set_extra_setting(site, "token", FakeLinkbox::kToken);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeLinkbox::kEmail;
    credentials.password = FakeLinkbox::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeLinkbox::kPassword, "p%2Bss", "session-", FakeLinkbox::kToken};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // A page that says more follows is a full one: the scripted names, then as many more of the
  // page's own.
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "GET", "/api/file/my_file_list/web", [source](const test::RecordedRequest&) {
          const ScriptedPage page = source();
          std::vector<std::string> names = page.names;
          if (page.next && !names.empty()) {
            for (std::size_t i = names.size(); i < kPage; ++i) {
              names.push_back(fmt::format("{}-{}", page.names.front(), i));
            }
          }
          json list = json::array();
          int id = 0;
          for (const auto& name : names) {
            list.push_back({{"name", name},
                            {"pid", 0},
                            {"ctime", 1700000000},
                            {"type", "video"},
                            {"item_id", fmt::format("it{}-{}", name, ++id)},
                            {"size", 1},
                            {"url", "http://127.0.0.1:1/dl/none"}});
          }
          return test::FakeResponse::json(
              json{{"status", 1}, {"msg", "ok"}, {"data", {{"list", list}}}}.dump());
        });
  }
  void answer_create_without_id() override {
    fake_.service().route("GET", "/api/open/folder_create", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"status":1,"msg":"ok","data":{}})");
    });
  }
  // The sessions handed out stop working, and a new sign-in hands out one never taken.
  void refuse_every_token() override {
    fake_.expire_sessions();
    fake_.service().route("GET", "/api/user/login_email", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(json{
          {"status", 1},
          {"msg", "ok"},
          {"data", {{"token", "session-refused"}, {"userInfo", {{"email", FakeLinkbox::kEmail}}}}}}
                                          .dump());
    });
  }
  std::size_t renewals() override {
    return requests_to(fake_.service(), "GET", "/api/user/login_email");
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeLinkbox fake_;
  linkbox::LinkboxBackend backend_;
};

const bool kLinkbox = register_adapter({
    .service = "Linkbox",
    .protocol = core::kProtocolLinkbox,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<LinkboxAdapter>(); },
    .not_applicable =
        {
            {Case::RenameOntoExisting, "Linkbox can't rename or move files"},
            {Case::RenameOntoItself, "Linkbox can't rename or move files"},
            // The look before the upload is left out; the listing after it is the service's
            // word that the file has arrived.
            {Case::UploadsIntoListedFolder,
             "an upload waits until a listing of its folder shows the registered file"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::linkbox_adapter
