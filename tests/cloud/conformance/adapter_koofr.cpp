// Koofr in the conformance suite: FakeKoofr's primary mount; items addressed by path, a folder
// listed whole, content fetched below "/content". Every request carries the account's password.
#include "conformance.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_koofr.hpp"

namespace quillon::engine::cloud::conformance::koofr_adapter {
namespace {

using test::FakeKoofr;

class KoofrAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolKoofr;
    site.host = fake_.base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeKoofr::kEmail;
    credentials.password = FakeKoofr::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeKoofr::kPassword, "YXBwIHBhc3Mgd29yZA"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/content/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeKoofr fake_;
  koofr::KoofrBackend backend_;
};

const bool kKoofr = register_adapter({
    .service = "Koofr",
    .protocol = core::kProtocolKoofr,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<KoofrAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
            {Case::UnauthorizedTwice,
             "every request carries the account's password: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::koofr_adapter
