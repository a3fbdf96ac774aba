// MEGA in the conformance suite: FakeMega, signed in with the e-mail and password (the master
// key unwrapped, the session challenge opened with the account's RSA key); every node's key and
// name is sealed (the fake seals what a row adds and opens what the client sends), the whole
// tree comes in one command, files come encrypted from their download address.
#include <string_view>

#include "conformance.hpp"
#include "engine/cloud/mega/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_mega.hpp"

namespace quillon::engine::cloud::conformance::mega_adapter {
namespace {

using test::FakeMega;

class MegaAdapter final : public SealedStoreAdapter<FakeMega> {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolMega;
    site.host = "http://127.0.0.1";
    site.port = fake_.port();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeMega::kEmail;
    credentials.password = FakeMega::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeMega::kPassword, fake_.session_id()};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    site.port = 0;
  }
  // The command that makes nodes answers as on success, without the nodes it made.
  void answer_create_without_id() override {
    fake_.service().route_if(
        "POST", "/cs",
        [](const test::RecordedRequest& r) {
          return r.body.find(R"("a":"p")") != std::string::npos;
        },
        [](const test::RecordedRequest&) { return test::FakeResponse::json(R"([{"f":[]}])"); });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  FakeMega& fake() override { return fake_; }

  FakeMega fake_;
  mega::MegaBackend backend_;
};

const bool kMega = register_adapter({
    .service = "Mega",
    .protocol = core::kProtocolMega,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<MegaAdapter>(); },
    .not_applicable =
        {
            {Case::EmptyReplyBody,
             "names travel encrypted: no reply shows the name that finds the listing's own"},
            {Case::CyclingMarkers, "the whole tree comes in one command: nothing pages"},
            {Case::EndlessListing, "the whole tree comes in one command: nothing pages"},
            {Case::UnauthorizedTwice,
             "the login's session id lasts as long as the session: there is no sign-in to "
             "renew"},
            {Case::ResumeOntoOtherFile,
             "MEGA can't resume: the file's MAC needs every byte from the first, so every "
             "download is whole and replaces the local file"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::mega_adapter
