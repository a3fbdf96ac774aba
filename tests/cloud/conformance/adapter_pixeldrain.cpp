// Pixeldrain in the conformance suite: FakePixeldrain's filesystem below "/api", every request
// carrying the key; nodes addressed by path, a folder's children given whole by "?stat", a
// file's bytes by a GET of its path.
#include "conformance.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_pixeldrain.hpp"

namespace quillon::engine::cloud::conformance::pixeldrain_adapter {
namespace {

using test::FakePixeldrain;

// Runs the backend against a fake server that the adapter itself owns. start points the site and
// credentials at the fake, and store hands its items to the base class, so rows arrange and check
// content there without going through the backend.
class PixeldrainAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolPixeldrain;
    // Host and port are kept in separate fields here, so aim_at has to replace both; a new host
    // alone would keep the fake's port.
    site.host = "http://127.0.0.1";
    site.port = fake_.service().port();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakePixeldrain::kKey;
    servers = {&fake_.service()};
    secrets = {FakePixeldrain::kKey, "OnBpeGVsLWtleQ"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  // The folder and name are not used: the path is the lead that all file paths share.
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/api/filesystem/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakePixeldrain fake_;
  pixeldrain::PixeldrainBackend backend_;
};

// The initializer registers the adapter before main runs, and each call of make builds a new
// adapter with its own fake.
const bool kPixeldrain = register_adapter({
    .service = "Pixeldrain",
    .protocol = core::kProtocolPixeldrain,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<PixeldrainAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::CyclingMarkers, "a folder's children come whole with its node: nothing pages"},
            {Case::EndlessListing, "a folder's children come whole with its node: nothing pages"},
            {Case::CreateWithoutId, "nodes are addressed by path: a new folder's id is never read"},
            {Case::UnauthorizedTwice,
             "the account's key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::pixeldrain_adapter
