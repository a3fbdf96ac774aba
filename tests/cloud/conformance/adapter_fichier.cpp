// 1Fichier in the conformance suite: FakeFichier, JSON POSTs under "/v1" carrying the API key as
// bearer token; folders by numeric id listed whole (folders and files apart), made with a reply
// that names the new "folder_id", files fetched from a one-time link on "/dl/".
#include "conformance.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_fichier.hpp"

namespace quillon::engine::cloud::conformance::fichier_adapter {
namespace {

using test::FakeFichier;

class FichierAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolFichier;
    site.host = "http://127.0.0.1";
    site.port = fake_.service().port();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = FakeFichier::kKey;
    servers = {&fake_.service()};
    secrets = {FakeFichier::kKey};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host;
    site.port = address.port;
  }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/v1/folder/mkdir.cgi", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"status":"OK","name":"made"})");
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dl/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeFichier fake_;
  fichier::FichierBackend backend_;
};

const bool kFichier = register_adapter({
    .service = "Fichier",
    .protocol = core::kProtocolFichier,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<FichierAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers, "a folder is listed whole in one reply: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole in one reply: nothing pages"},
            {Case::UnauthorizedTwice,
             "the account's API key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::fichier_adapter
