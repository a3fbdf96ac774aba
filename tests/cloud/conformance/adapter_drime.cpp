// Drime in the conformance suite: FakeDrime signed in with an access token; folders listed by
// page number against "last_page", made with a reply whose "folder" names the new id, files
// fetched from the relative address each entry names.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_drime.hpp"
#include "support/wire_text.hpp"

namespace quillon::engine::cloud::conformance::drime_adapter {
namespace {

using nlohmann::json;
using test::FakeDrime;

std::uint64_t asked_page(const test::RecordedRequest& request) {
  for (const auto& [key, value] : test::query_pairs(request.query)) {
    if (key == "page") return std::stoull(value);
  }
  return 1;
}

class DrimeAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolDrime;
    site.host = fake_.service().base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeDrime::kToken;
    servers = {&fake_.service(), &fake_.storage()};
    secrets = {FakeDrime::kToken};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void serve_pages(PageSource source) override {
    fake_.service().route("GET", "/api/v1/drive/file-entries",
                          [source](const test::RecordedRequest& r) {
                            const ScriptedPage page = source();
                            const std::uint64_t current = asked_page(r);
                            json data = json::array();
                            long id = 70000;
                            for (const auto& name : page.names) {
                              data.push_back({{"id", ++id},
                                              {"name", name},
                                              {"type", "text"},
                                              {"updated_at", "2024-01-01T00:00:00Z"},
                                              {"file_size", 1},
                                              {"url", "/files/none/content"}});
                            }
                            return test::FakeResponse::json(json{
                                {"current_page", current},
                                {"last_page", page.next ? current + 1 : current},
                                {"data", data}}.dump());
                          });
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/api/v1/folders", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"folder":{"name":"made"}})");
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/files/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeDrime fake_;
  drime::DrimeBackend backend_;
};

const bool kDrime = register_adapter({
    .service = "Drime",
    .protocol = core::kProtocolDrime,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<DrimeAdapter>(); },
    .not_applicable =
        {
            {Case::UnauthorizedTwice,
             "an access token of the account signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::drime_adapter
