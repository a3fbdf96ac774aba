// FileLu in the conformance suite: FakeFileLu, every call a GET under "/rclone" whose query
// starts with the account's key; folders addressed by path and listed whole, files fetched from
// the direct link a call names.
#include "conformance.hpp"
#include "engine/cloud/filelu/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_filelu.hpp"

namespace quillon::engine::cloud::conformance::filelu_adapter {
namespace {

using test::FakeFileLu;

class FileLuAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolFileLu;
    site.host = "http://127.0.0.1";
    site.port = fake_.service().port();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeFileLu::kKey;
    servers = {&fake_.service()};
    secrets = {FakeFileLu::kKey};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeFileLu fake_;
  filelu::FileLuBackend backend_;
};

const bool kFileLu = register_adapter({
    .service = "FileLu",
    .protocol = core::kProtocolFileLu,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<FileLuAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, kServerMakesFolders},
            {Case::SlashInName,
             "a folder is named by its path: one whose name holds \"/\" stands somewhere else "
             "and is no child of the folder listed"},
            {Case::RenameOntoExisting, "FileLu can't rename or move files"},
            {Case::RenameOntoItself, "FileLu can't rename or move files"},
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::CreateWithoutId,
             "folders are addressed by path: a new folder's id is never read"},
            {Case::UnauthorizedTwice,
             "the account's key opens every call: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::filelu_adapter
