// Internxt in the conformance suite: FakeInternxt, signed in with the e-mail and the password
// (its hash sealed under the application secret) for a bearer token; plain names, contents
// encrypted by the client and kept as it sent them (the fake seals what a row adds), folders
// listed as a page of folders and pages of files by cursor, files read from the storage host.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_internxt.hpp"

namespace quillon::engine::cloud::conformance::internxt_adapter {
namespace {

using nlohmann::json;
using test::FakeInternxt;

class InternxtAdapter final : public SealedStoreAdapter<FakeInternxt> {
 public:
  InternxtAdapter() { internxt::set_internxt_app_secret(FakeInternxt::kAppSecret); }
  ~InternxtAdapter() override { internxt::set_internxt_app_secret(std::nullopt); }
  void start(Lab&) override {
    site.protocol = core::kProtocolInternxt;
    site.host = "http://127.0.0.1";
    site.port = fake_.port();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeInternxt::kEmail;
    credentials.password = FakeInternxt::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeInternxt::kPassword, FakeInternxt::kToken, FakeInternxt::kAppSecret,
               fake_.bridge_auth()};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    site.port = 0;
  }
  void serve_pages(PageSource source) override {
    const std::string folder = "/drive/folders/v2/content/" + fake_.root();
    fake_.service().route("GET", folder + "/folders", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"folders":[]})");
    });
    fake_.service().route("GET", folder + "/files", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json files = json::array();
      for (const auto& name : page.names) {
        files.push_back({{"uuid", "id-" + name},
                         {"plainName", name},
                         {"type", ""},
                         {"fileId", "content-" + name},
                         {"size", "1"},
                         {"status", "EXISTS"},
                         {"modificationTime", "2024-05-01T12:34:56.789Z"}});
      }
      json reply = {{"files", files}};
      if (page.next) reply["nextCursor"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    fake_.service().script(
        "POST", "/drive/folders",
        std::vector<test::FakeResponse>(4, test::FakeResponse::json(R"({"plainName":"made"})")));
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/storage/"};
  }

 private:
  FakeInternxt& fake() override { return fake_; }

  FakeInternxt fake_;
  internxt::InternxtBackend backend_;
};

const bool kInternxt = register_adapter({
    .service = "Internxt",
    .protocol = core::kProtocolInternxt,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<InternxtAdapter>(); },
    .not_applicable =
        {
            {Case::UnauthorizedTwice,
             "the sign-in's token does not run out within a session: there is no renewal"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::internxt_adapter
