// dosya.dev in the conformance suite: FakeDosya signed in with an API key in a workspace;
// folders listed by page number against "total_pages" (the folders on the first page), made with
// a reply whose "folder" names the new id, files fetched from the Location a download answers.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_dosya.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::conformance::dosya_adapter {
namespace {

using nlohmann::json;
using test::FakeDosya;

std::uint64_t asked_page(const test::RecordedRequest& request) {
  for (const auto& [key, value] : test::query_pairs(request.query)) {
    if (key == "page") return std::stoull(value);
  }
  return 1;
}

class DosyaAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolDosya;
    site.host = fake_.service().base_url();
    core::server_set_extra_setting(site, "workspace_id", "");
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeDosya::kKey;
    servers = {&fake_.service(), &fake_.content()};
    secrets = {FakeDosya::kKey};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/api/files", [source](const test::RecordedRequest& request) {
      const ScriptedPage page = source();
      const std::uint64_t current = asked_page(request);
      json files = json::array();
      for (const auto& name : page.names) {
        files.push_back(
            {{"id", "f" + name}, {"name", name}, {"size_bytes", 1}, {"updated_at", 1700000000}});
      }
      json reply{
          {"ok", true},
          {"files", files},
          {"pagination", {{"total_pages", page.next ? current + 1 : current}, {"page", current}}}};
      if (current == 1) reply["folders"] = json::array();
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/api/folders", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"ok":true,"folder":{"name":"made"}})", 201);
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.content(), "GET", "/blob/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeDosya fake_;
  dosya::DosyaBackend backend_;
};

const bool kDosya = register_adapter({
    .service = "Dosya",
    .protocol = core::kProtocolDosya,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<DosyaAdapter>(); },
    .not_applicable =
        {
            {Case::UnauthorizedTwice,
             "an API key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::dosya_adapter
