// OpenDrive in the conformance suite: FakeOpenDrive, signed in with the account's password for a
// session id; folders listed whole by id, made with a reply that names the new "FolderID", files
// fetched by id with the session in the query.
#include <fmt/format.h>

#include "conformance.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_opendrive.hpp"

namespace quillon::engine::cloud::conformance::opendrive_adapter {
namespace {

using test::FakeOpenDrive;

constexpr std::string_view kLogin = "/api/v1/session/login.json";

class OpenDriveAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolOpenDrive;
    site.host = fake_.service().base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeOpenDrive::kUser;
    credentials.password = FakeOpenDrive::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeOpenDrive::kPassword, "sess/", "sess%2F"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/api/v1/folder.json", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"Name":"made"})");
    });
  }
  // The sessions handed out stop being taken, and a new sign-in hands out one never taken.
  void refuse_every_token() override {
    fake_.expire_sessions();
    fake_.service().route("POST", std::string(kLogin), [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"SessionID":"sess/refused","UserName":"Anna A."})");
    });
  }
  std::size_t renewals() override { return requests_to(fake_.service(), "POST", kLogin); }
  ContentRoute content_route(const Segments& folder, const std::string& name) override {
    Segments path = folder;
    path.push_back(name);
    return {&fake_.service(), "GET", "/api/v1/download/file.json/" + id_of(path).value()};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeOpenDrive fake_;
  opendrive::OpenDriveBackend backend_;
};

const bool kOpenDrive = register_adapter({
    .service = "OpenDrive",
    .protocol = core::kProtocolOpenDrive,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<OpenDriveAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::opendrive_adapter
