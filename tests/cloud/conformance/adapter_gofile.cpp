// Gofile in the conformance suite: FakeGofile, every request carrying the API token as bearer
// token; a folder's children (an object keyed by content id) in numbered pages with
// "hasNextPage", folders made with a reply that names the new id, files fetched from their link.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/gofile/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_gofile.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::conformance::gofile_adapter {
namespace {

using nlohmann::json;
using test::FakeGofile;

std::uint64_t asked_page(const test::RecordedRequest& request) {
  for (const auto& [key, value] : test::query_pairs(request.query)) {
    if (key == "page") return std::stoull(value);
  }
  return 1;
}

class GofileAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolGofile;
    site.host = "http://127.0.0.1";
    site.port = fake_.service().port();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeGofile::kToken;
    servers = {&fake_.service()};
    secrets = {FakeGofile::kToken};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  void serve_pages(PageSource source) override {
    fake_.service().route(
        "GET", "/contents/" + fake_.store().root(),
        [source, root = fake_.store().root()](const test::RecordedRequest& request) {
          const ScriptedPage page = source();
          json children = json::object();
          for (const auto& name : page.names) {
            children["c-" + name] = {{"id", "c-" + name}, {"type", "file"},
                                     {"name", name},      {"modTime", 1700000000},
                                     {"size", 1},         {"link", "http://127.0.0.1:1/dl/none"}};
          }
          json reply{{"status", "ok"},
                     {"data",
                      {{"id", root}, {"type", "folder"}, {"name", "root"}, {"children", children}}},
                     {"metadata",
                      {{"page", asked_page(request)},
                       {"pageSize", 1000},
                       {"hasNextPage", page.next.has_value()}}}};
          return test::FakeResponse::json(reply.dump());
        });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/contents/createFolder", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"status":"ok","data":{"type":"folder","name":"made"}})");
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeGofile fake_;
  gofile::GofileBackend backend_;
};

const bool kGofile = register_adapter({
    .service = "Gofile",
    .protocol = core::kProtocolGofile,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<GofileAdapter>(); },
    .not_applicable =
        {
            {Case::UnauthorizedTwice,
             "the account's API token signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::gofile_adapter
