// Enterprise File Fabric in the conformance suite: FakeFileFabric, every call a form POST to
// "/api/rpc.php" naming its function, signed with a session token the permanent token gets;
// folder contents in pages by "from" against the "total", folders made with a reply whose
// "file" names the new "fi_id", bytes from "getFile".
#include <algorithm>
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_filefabric.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::conformance::filefabric_adapter {
namespace {

using nlohmann::json;

constexpr std::string_view kRpc = "/api/rpc.php";

// The call's form field; empty when it has none.
std::string form_field(const test::RecordedRequest& request, std::string_view name) {
  for (const auto& [key, value] : test::parse_form(request.body)) {
    if (key == name) return value;
  }
  return {};
}
auto calling(std::string function) {
  return [function](const test::RecordedRequest& request) {
    return form_field(request, "function") == function;
  };
}

class FileFabricAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolFileFabric;
    site.host = fake_.service().base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = "perm-token";
    servers = {&fake_.service()};
    secrets = {"perm-token", "sess-"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route_if(
        "POST", std::string(kRpc), calling("getFolderContents"),
        [source](const test::RecordedRequest& request) {
          const ScriptedPage page = source();
          const std::string from_text = form_field(request, "from");
          const std::size_t from = from_text.empty() ? 0 : std::stoul(from_text);
          json list = json::array();
          for (const auto& name : page.names) {
            list.push_back({{"fi_id", "id-" + name},
                            {"fi_pid", ""},
                            {"fi_name", name},
                            {"fi_type", 0},
                            {"fi_size", "1"},
                            {"fi_contenttype", "application/octet-stream"},
                            {"fi_modified", "2024-01-01 00:00:00"},
                            {"fi_localtime", "2024-01-01 00:00:00"},
                            {"trash", false}});
          }
          const std::size_t total = from + page.names.size() + (page.next ? 1000 : 0);
          return test::FakeResponse::json(
              json{{"status", "ok"}, {"total", total}, {"filelist", list}}.dump());
        });
  }
  void answer_create_without_id() override {
    fake_.service().route_if("POST", std::string(kRpc), calling("doCreateNewFolder"),
                             [](const test::RecordedRequest&) {
                               return test::FakeResponse::json(R"({"status":"ok","file":{}})");
                             });
  }
  // Every signed call from now on finds its session token expired.
  void refuse_every_token() override { fake_.expire_tokens(1000); }
  std::size_t renewals() override {
    const auto called = fake_.functions();
    return static_cast<std::size_t>(
        std::count(called.begin(), called.end(), "getTokenByAuthToken"));
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "POST", std::string(kRpc)};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  test::FakeFileFabric fake_;
  filefabric::FileFabricBackend backend_;
};

const bool kFileFabric = register_adapter({
    .service = "FileFabric",
    .protocol = core::kProtocolFileFabric,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<FileFabricAdapter>(); },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::filefabric_adapter
