// Files.com in the conformance suite: FakeFilesCom signed in with an API key; items addressed by
// path, folders listed in cursor pages (the next cursor in "X-Files-Cursor-Next"), files fetched
// from the link their record names.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_filescom.hpp"

namespace quillon::engine::cloud::conformance::filescom_adapter {
namespace {

using nlohmann::json;

class FilesComAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolFilesCom;
    site.host = fake_.service().base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = "files-key-1";
    fake_.accept_key("files-key-1");
    servers = {&fake_.service()};
    secrets = {"files-key-1"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/api/rest/v1/folders/", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json items = json::array();
      for (const auto& name : page.names) {
        items.push_back({{"path", name},
                         {"display_name", name},
                         {"type", "file"},
                         {"mtime", "2024-01-01T00:00:00Z"},
                         {"size", 1}});
      }
      test::FakeResponse reply = test::FakeResponse::json(items.dump());
      if (page.next) reply.headers.emplace_back("X-Files-Cursor-Next", *page.next);
      return reply;
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/link/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  test::FakeFilesCom fake_;
  filescom::FilesComBackend backend_;
};

const bool kFilesCom = register_adapter({
    .service = "FilesCom",
    .protocol = core::kProtocolFilesCom,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<FilesComAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
            {Case::UnauthorizedTwice,
             "an API key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::filescom_adapter
