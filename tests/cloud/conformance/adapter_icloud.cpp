// iCloud Drive in the conformance suite: FakeICloud, signed in through the SRP exchange and the
// account login for the web session's cookies; folders listed whole by their drive ids, made
// with createFolders, files read from the content host. An expired web session is signed in
// again once.
#include <vector>

#include "conformance.hpp"
#include "engine/cloud/icloud/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_icloud.hpp"

namespace quillon::engine::cloud::conformance::icloud_adapter {
namespace {

using test::FakeICloud;

class ICloudAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolICloud;
    site.host = "http://127.0.0.1";
    site.port = fake_.site_port();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeICloud::kAppleId;
    credentials.password = FakeICloud::kPassword;
    servers = {&fake_.apple(), &fake_.drive(), &fake_.content()};
    secrets = {FakeICloud::kPassword};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = address.url;
    site.port = 0;
  }
  // createFolders answers without the folder, and none was made: the look again that iCloud
  // Drive needs for a folder made late finds none either.
  void answer_create_without_id() override { fake_.unconfirmed_folders(false); }
  // Every drive request is refused as an ended web session is, a new sign-in's too.
  void refuse_every_token() override {
    fake_.drive().script("POST", "/",
                         std::vector<test::FakeResponse>(8, test::FakeResponse::json("{}", 401)));
  }
  std::size_t renewals() override { return fake_.sign_ins(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.content(), "GET", "/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeICloud fake_;
  icloud::ICloudDriveBackend backend_;
};

const bool kICloud = register_adapter({
    .service = "ICloud",
    .protocol = core::kProtocolICloud,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ICloudAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::icloud_adapter
