// Quatrix in the conformance suite: FakeQuatrix signed in with an API key; ids found from paths,
// a folder's content given whole with its metadata, folders made with a reply that names the new
// folder's id, files fetched from the download link a call hands out.
#include "conformance.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_quatrix.hpp"

namespace quillon::engine::cloud::conformance::quatrix_adapter {
namespace {

class QuatrixAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolQuatrix;
    site.host = fake_.service().base_url();
    credentials.logon_type = core::LogonType::Password;
    credentials.password = "api-key";
    servers = {&fake_.service()};
    secrets = {"api-key"};
  }
  Backend& backend() override { return backend_; }

  void aim_at(const PlainAddress& address) override { site.host = address.url; }
  void answer_create_without_id() override {
    fake_.service().route("POST", "/api/1.0/file/makedir", [](const test::RecordedRequest&) {
      return test::FakeResponse::json(R"({"name":"made"})");
    });
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/api/1.0/file/download/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  test::FakeQuatrix fake_;
  quatrix::QuatrixBackend backend_;
};

const bool kQuatrix = register_adapter({
    .service = "Quatrix",
    .protocol = core::kProtocolQuatrix,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<QuatrixAdapter>(); },
    .not_applicable =
        {
            {Case::CyclingMarkers,
             "a folder's content comes whole with its metadata: nothing pages"},
            {Case::EndlessListing,
             "a folder's content comes whole with its metadata: nothing pages"},
            {Case::UnauthorizedTwice,
             "an API key signs every request: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::quatrix_adapter
