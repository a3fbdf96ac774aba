// Proton Drive in the conformance suite: FakeProton, signed in through SRP on the tests' own
// signed modulus for an access token renewed with its refresh token; every link's key, name and
// blocks are sealed (the fake seals what a row adds with the account's keys, and opens what the
// client sends), a folder's children come in pages of link ids by anchor, files in encrypted
// blocks from the block store.
#include <stdexcept>
#include <vector>

#include "cloud/protondrive_fixture.hpp"
#include "conformance.hpp"
#include "store_adapter.hpp"

namespace quillon::engine::cloud::conformance::protondrive_adapter {
namespace {

using test::FakeProton;

constexpr std::string_view kVolumePath = "/drive/v2/volumes/volume-1";

class ProtonAdapter final : public SealedStoreAdapter<FakeProton> {
 public:
  void start(Lab&) override {
    if (auto why = test::gpg_unavailable()) throw std::runtime_error(*why);
    const auto& modulus = testing::proton_modulus_fixture();
    FakeProton::Settings settings;
    settings.signed_modulus = modulus.signed_modulus;
    settings.modulus = test::proton_test_modulus();
    fake_ = std::make_unique<FakeProton>(std::move(settings));
    backend_ = std::make_unique<protondrive::ProtonDriveBackend>(
        protondrive::ProtonConfig{.modulus_key = modulus.key});
    site.protocol = core::kProtocolProtonDrive;
    site.host = fake_->base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeProton::kUser;
    credentials.password = FakeProton::kPassword;
    servers = {&fake_->service()};
    secrets = {FakeProton::kPassword};
  }
  Backend& backend() override { return *backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  // The pager stops on the children's pages of link ids alone, before any link is fetched.
  void serve_pages(PageSource source) override {
    fake_->service().route("GET",
                           fmt::format("{}/folders/{}/children", kVolumePath, store().root()),
                           [source](const test::RecordedRequest&) {
                             const ScriptedPage page = source();
                             nlohmann::json ids = nlohmann::json::array();
                             for (const auto& name : page.names) ids.push_back("link-" + name);
                             nlohmann::json reply = {
                                 {"Code", 1000}, {"LinkIDs", ids}, {"More", page.next.has_value()}};
                             if (page.next) reply["AnchorID"] = *page.next;
                             return test::FakeResponse::json(reply.dump());
                           });
  }
  void answer_create_without_id() override {
    fake_->service().script("POST", std::string(kVolumePath) + "/folders",
                            std::vector<test::FakeResponse>(
                                4, test::FakeResponse::json(R"({"Code":1000,"Folder":{}})")));
  }
  void refuse_every_token() override { fake_->refuse_everything(); }
  std::size_t renewals() override {
    return requests_to(fake_->service(), "POST", "/auth/v4/refresh");
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_->service(), "GET", "/storage/blocks/"};
  }

 private:
  FakeProton& fake() override { return *fake_; }

  std::unique_ptr<FakeProton> fake_;
  std::unique_ptr<protondrive::ProtonDriveBackend> backend_;
};

const bool kProton = register_adapter({
    .service = "ProtonDrive",
    .protocol = core::kProtocolProtonDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<ProtonAdapter>(); },
    .not_applicable =
        {{Case::EmptyReplyBody,
          "names travel encrypted: no reply shows the name that finds the listing's own"},
         {Case::TransferCompleted,
          "a download of encrypted blocks says no line of its own: the queue "
          "shows its end"}},
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::protondrive_adapter
