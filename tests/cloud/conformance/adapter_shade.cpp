// Shade in the conformance suite: FakeShade, its API key exchanged for a sign-in token; items
// addressed by path, a folder listed whole, downloads answered with a link on the second host.
#include "conformance.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_shade.hpp"

namespace quillon::engine::cloud::conformance::shade_adapter {
namespace {

using test::FakeShade;

constexpr std::string_view kTokenPath = "/workspaces/drives/drive%207/shade-fs-token";

class ShadeAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolShade;
    site.host = fake_.service().base_url();
    core::server_set_extra_setting(site, "drive_id", FakeShade::kDrive);
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeShade::kApiKey;
    servers = {&fake_.service(), &fake_.storage()};
    secrets = {FakeShade::kApiKey, "eyJhbGciOiJIUzI1NiJ9."};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // The tokens issued stop being taken, and a new exchange hands out one never taken.
  void refuse_every_token() override {
    fake_.revoke_tokens();
    fake_.service().route("GET", std::string(kTokenPath), [](const test::RecordedRequest&) {
      return test::FakeResponse::text(200, "eyJhbGciOiJIUzI1NiJ9.bmV2ZXI.c2ln\n");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "GET", kTokenPath); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.storage(), "GET", "/blob/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeShade fake_;
  shade::ShadeBackend backend_;
};

const bool kShade = register_adapter({
    .service = "Shade",
    .protocol = core::kProtocolShade,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ShadeAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::CreateWithoutId, "items are addressed by path: a new folder's id is never read"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::shade_adapter
