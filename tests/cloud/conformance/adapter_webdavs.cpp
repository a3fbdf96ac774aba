// WebDAV over HTTPS in the conformance suite: FakeWebDav over TLS below "/dav", Basic
// authorization on every request; items addressed by path (a name travels as one encoded
// segment), a folder listed whole by a PROPFIND of depth 1, files read by a GET of their path.
#include "conformance.hpp"
#include "engine/cloud/webdav/backend.hpp"
#include "store_adapter.hpp"
#include "support/fake_webdav.hpp"

namespace quillon::engine::cloud::conformance::webdavs_adapter {
namespace {

using test::FakeWebDav;

class WebDavsAdapter final : public StoreAdapter {
 public:
  void start(Lab&) override {
    site.protocol = core::kProtocolWebDavs;
    const std::string url = fake_.url();
    site.host = url.substr(url.find("://") + 3);
    credentials.logon_type = core::LogonType::Password;
    credentials.user = FakeWebDav::kUser;
    credentials.password = FakeWebDav::kPassword;
    servers = {&fake_.service()};
    secrets = {FakeWebDav::kPassword, "ZGF2LXVzZXI6ZGF2IHBhc3MgNw"};
  }
  Backend& backend() override { return backend_; }

  bool spell_schemes_in_capitals() override {
    site.host = "HTTPS://" + site.host;
    return true;
  }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&fake_.service(), "GET", "/dav/"};
  }

 private:
  test::FakeItemStore& store() override { return fake_.store(); }

  FakeWebDav fake_{true};
  webdav::WebDavBackend backend_;
};

const bool kWebDavs = register_adapter({
    .service = "WebDavs",
    .protocol = core::kProtocolWebDavs,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<WebDavsAdapter>(); },
    .not_applicable =
        {
            {Case::EmptyReplyBody, "a listing is a multistatus document, XML, not JSON"},
            {Case::PlainHttpAddress, "WebDAV over HTTPS never speaks plain http"},
            {Case::CyclingMarkers, "a folder is listed whole by one PROPFIND: nothing pages"},
            {Case::EndlessListing, "a folder is listed whole by one PROPFIND: nothing pages"},
            {Case::CreateWithoutId, "collections are made by path: no id comes back"},
            {Case::UnauthorizedTwice,
             "every request carries the account's password: there is no sign-in to renew"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::webdavs_adapter
