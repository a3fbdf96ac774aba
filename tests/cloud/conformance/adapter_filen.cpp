// Filen in the conformance suite: FakeFilen, signed in with the e-mail and password for an API
// key sent as a bearer; names and file details travel sealed under the account's keys (the fake
// seals what a row adds and opens what the client sends), folders are listed whole, files come
// in encrypted chunks from the chunk host.
#include "conformance.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_filen.hpp"

namespace quillon::engine::cloud::conformance::filen_adapter {
namespace {

using test::FakeFilen;

class FilenAdapter final : public SealedStoreAdapter<FakeFilen> {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolFilen;
    site.host = "http://127.0.0.1";
    site.port = fake_.port();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeFilen::kEmail;
    credentials.password = FakeFilen::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeFilen::kPassword, FakeFilen::kApiKey, fake_.first_master_key(),
               fake_.second_master_key()};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    site.port = 0;
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/de-1/"};
  }

 private:
  FakeFilen& fake() override { return fake_; }

  FakeFilen fake_;
  filen::FilenBackend backend_;
};

const bool kFilen = register_adapter({
    .service = "Filen",
    .protocol = core::kProtocolFilen,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<FilenAdapter>(); },
    .not_applicable =
        {
            {Case::EmptyReplyBody,
             "names travel encrypted: no reply shows the name that finds the listing's own"},
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::CreateWithoutId,
             "the client names the new folder's uuid in its request: no id needs to come back"},
            {Case::UnauthorizedTwice,
             "the login's API key does not run out: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::filen_adapter
