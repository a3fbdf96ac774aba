// The HTTP index in the conformance suite, on Apache's own index pages (mod_autoindex) with
// basic authentication: read only, a folder is one page of links, sizes and times come from
// HEAD. A plain-http address is the form a server of the user's own has. These rows start a
// real server, so they run in the peer binary, which checks here that every service the suite
// says runs on a real server has its adapter.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <iterator>
#include <set>

#include "conformance.hpp"
#include "engine/cloud/httpindex/backend.hpp"
#include "support/apache_peer.hpp"

namespace quillon::engine::cloud::conformance::httpindex_adapter {
namespace {

namespace fs = std::filesystem;

// Runs HttpIndexBackend against a real Apache process whose document folder is the suite's own
// view of the server. start() launches Apache and copies its address, user and password into the
// site and credentials. Rows then add and inspect items straight on disk under the peer's root,
// while the backend sees them only over HTTP. The test at the end compares the registered adapters
// with the services listed as running on a real server.
std::string relative(const Segments& folder, const std::string& name) {
  std::string path;
  // Each segment brings its own slash: {"a", "b"} with "x" gives "a/b/x", with an empty name
  // "a/b/", and the top folder with an empty name gives an empty path, which leaves the root
  // itself.
  for (const auto& segment : folder) path += segment + "/";
  return path + name;
}

class HttpIndexAdapter final : public Adapter {
 public:
  void start(Lab&) override {
    // The peer exists only from here on. The lines below read its address and login, and the other
    // methods dereference peer_ without a check, so start() must run before them.
    peer_.emplace(test::start_apache({.tls = false, .index_pages = true}));
    site.protocol = core::kProtocolHttpIndex;
    site.host = peer_->url();
    credentials.logon_type = core::LogonType::Password;
    credentials.user = peer_->user;
    credentials.password = peer_->password;
    secrets = {peer_->password};
  }
  Backend& backend() override { return backend_; }

  void add_folder(const Segments& parent, const std::string& name) override {
    peer_->make_dir(relative(parent, name));
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    peer_->write(relative(folder, name), bytes);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::set<std::string> out;
    std::error_code error;
    // With the error code passed in, a folder that can't be opened gives an empty range instead of
    // an exception, so a missing folder and an empty one both return no names. The set puts the
    // names in order, since directory order is unspecified.
    for (const auto& item : fs::directory_iterator(peer_->root / relative(folder, ""), error)) {
      out.insert(item.path().filename().string());
    }
    return {out.begin(), out.end()};
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    std::ifstream in(peer_->root / relative(folder, name), std::ios::binary);
    // A file that can't be opened is nullopt, whereas an empty file is an empty string, so a
    // caller can tell the two apart.
    if (!in) return std::nullopt;
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  void aim_at(const PlainAddress& address) override { site.host = address.url; }

 private:
  // Declared before the backend, so the backend is destroyed first, while its server is still
  // there.
  std::optional<test::ApachePeer> peer_;
  httpindex::HttpIndexBackend backend_;
};

constexpr std::string_view kReadOnly = "an index of pages is read only";
constexpr std::string_view kOnePage = "a folder is one index page: nothing pages";
constexpr std::string_view kFiles = "Apache serves a folder of files, which no such name can be";
constexpr std::string_view kAsStored =
    "Apache sends each file as it is stored: no reply of its own can be cut short or lengthened";

// The class overrides no hook for scripted pages, token refusal or creation without an id; the
// cases for these are listed here as not applicable.
const bool kHttpIndex = register_adapter({
    .service = "HttpIndex",
    .protocol = core::kProtocolHttpIndex,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<HttpIndexAdapter>(); },
    .plain_http_form = true,
    .not_applicable =
        {
            {Case::RefusedFolder, kReadOnly},
            {Case::EmptyReplyBody, "a folder is an index page of HTML: an empty one has no links"},
            {Case::OnlyHiddenChildren, kReadOnly},
            {Case::OtherKindAtName, kReadOnly},
            {Case::BelowAFile, kReadOnly},
            {Case::UploadFailed, kReadOnly},
            {Case::TransferCompleted, kReadOnly},
            {Case::UploadsIntoListedFolder, kReadOnly},
            {Case::CyclingMarkers, kOnePage},
            {Case::EndlessListing, kOnePage},
            {Case::SlashInName, kFiles},
            {Case::DotDotName, kFiles},
            {Case::CreateWithoutId, kReadOnly},
            {Case::RenameOntoExisting, kReadOnly},
            {Case::RenameOntoItself, kReadOnly},
            {Case::UnauthorizedTwice,
             "basic authentication goes with every request: there is no sign-in to renew"},
            {Case::DownloadCutShort, kAsStored},
            {Case::DownloadTooLong, kAsStored},
        },
});

TEST(ConformancePeerTable, EveryServiceOnARealServerHasItsAdapter) {
  std::set<core::Protocol> registered;
  // Registration runs while static objects are initialised, so the list is filled before the test
  // body starts.
  for (const auto& entry : registered_adapters()) registered.insert(entry.protocol);
  for (const auto& rows : peer_row_services()) {
    // EXPECT rather than ASSERT, so one run names each missing service. The check goes one way: an
    // adapter without a row in peer_row_services() is not reported.
    EXPECT_TRUE(registered.contains(rows.protocol))
        << core::protocol_short_name(rows.protocol) << " has no adapter on " << rows.peer;
  }
}

}  // namespace
}  // namespace quillon::engine::cloud::conformance::httpindex_adapter
