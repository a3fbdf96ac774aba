// Google Photos in the conformance suite: FakeGooglePhotos beside its OAuth token endpoint. Its
// folders are albums below "album/" and its files the media items of an album; albums are listed
// in pages with page tokens, made by a POST whose reply names the new album's id, and media
// fetched from their base URL.
#include <nlohmann/json.hpp>

#include "conformance.hpp"
#include "engine/cloud/googlephotos/backend.hpp"
#include "engine/cloud/oauth.hpp"
#include "support/fake_google_photos.hpp"
#include "support/fake_oauth.hpp"

namespace quillon::engine::cloud::conformance::googlephotos_adapter {
namespace {

using nlohmann::json;

const auto kStart = std::chrono::sys_days{std::chrono::year{2030} / 1 / 1};
constexpr std::string_view kTrip = "Trip";

test::FakeOAuthServer::Settings renewing() {
  test::FakeOAuthServer::Settings settings;
  settings.token_reply =
      R"({"access_token":"fresh-access","token_type":"Bearer","expires_in":3600})";
  return settings;
}

class GooglePhotosAdapter final : public Adapter {
 public:
  std::chrono::system_clock::time_point clock_start() const override { return kStart; }
  void start(Lab&) override {
    backend_.set_sign_in_settings({.browser_timeout = std::chrono::milliseconds(200),
                                   .read_timeout = std::chrono::milliseconds(200),
                                   .open_browser = [](const std::string&) {},
                                   .redirect_port = test::test_redirect_port()});
    site.protocol = core::kProtocolGooglePhotos;
    site.host = "http://127.0.0.1/";
    site.port = oauth_.service().port();
    core::server_set_extra_setting(site, "client_id", "quillon-test-client");
    credentials.logon_type = core::LogonType::Password;
    credentials.password = oauth_token_to_json(
        {"old-access", "Bearer", "stored-refresh", *oauth_expiry_text(kStart, 3600)});
    servers = {&oauth_.service()};
    secrets = {"old-access", "stored-refresh", "fresh-access"};
    add_folder({"album"}, std::string(kTrip));
  }
  Backend& backend() override { return backend_; }

  Segments home() const override { return {"album", std::string(kTrip)}; }
  Segments folder_home() const override { return {"album"}; }

  void add_folder(const Segments& parent, const std::string& name) override {
    EXPECT_EQ(parent, Segments{"album"}) << "albums stand below album/ only";
    photos_.add_album(name, true);
  }
  void add_file(const Segments& folder, const std::string& name, std::string bytes) override {
    const auto album = album_of(folder);
    ASSERT_TRUE(album) << "media stand in an album only";
    const std::string id = photos_.add_item(name, std::move(bytes), kStart);
    photos_.add_to_album(album->id, id);
  }
  std::vector<std::string> names_in(const Segments& folder) override {
    std::vector<std::string> out;
    if (folder == Segments{"album"}) {
      for (const auto& album : photos_.albums()) out.push_back(album.title);
    } else if (const auto album = album_of(folder)) {
      for (const auto& id : album->items) out.push_back(photos_.item(id)->name);
    }
    return out;
  }
  std::optional<std::string> bytes_of(const Segments& folder, const std::string& name) override {
    const auto album = album_of(folder);
    if (!album) return std::nullopt;
    std::optional<std::string> found;
    for (const auto& id : album->items) {
      const auto item = photos_.item(id);
      if (item->name != name) continue;
      if (found) return std::nullopt;
      found = item->bytes;
    }
    return found;
  }

  void aim_at(const PlainAddress& address) override {
    site.host = "http://" + address.host + "/";
    site.port = address.port;
  }
  Segments paged_folder() const override { return {"album"}; }
  void serve_pages(PageSource source) override {
    oauth_.service().route("GET", "/v1/albums", [source](const test::RecordedRequest&) {
      const ScriptedPage page = source();
      json albums = json::array();
      for (const auto& name : page.names) {
        albums.push_back({{"id", "AA-" + name}, {"title", name}, {"isWriteable", true}});
      }
      json reply = json::object();
      if (!albums.empty()) reply["albums"] = albums;
      if (page.next) reply["nextPageToken"] = *page.next;
      return test::FakeResponse::json(reply.dump());
    });
  }
  void answer_create_without_id() override {
    oauth_.service().route("POST", "/v1/albums", [](const test::RecordedRequest& request) {
      const json body = json::parse(request.body, nullptr, false);
      std::string title;
      if (body.is_object() && body.contains("album") && body["album"].is_object()) {
        title = body["album"].value("title", "");
      }
      return test::FakeResponse::json(json{{"title", title}, {"isWriteable", true}}.dump());
    });
  }
  void refuse_every_token() override { photos_.accept_tokens({}); }
  std::size_t renewals() override { return oauth_.grants().size(); }
  ContentRoute content_route(const Segments&, const std::string&) override {
    return {&oauth_.service(), "GET", "/content/"};
  }

 private:
  std::optional<test::FakeGooglePhotos::Album> album_of(const Segments& folder) {
    if (folder.size() != 2 || folder[0] != "album") return std::nullopt;
    for (const auto& album : photos_.albums()) {
      if (album.title == folder[1]) return album;
    }
    return std::nullopt;
  }

  test::FakeOAuthServer oauth_{renewing()};
  test::FakeGooglePhotos photos_{oauth_};
  googlephotos::GooglePhotosBackend backend_;
};

const bool kGooglePhotos = register_adapter({
    .service = "GooglePhotos",
    .protocol = core::kProtocolGooglePhotos,
    .make = [] -> std::unique_ptr<Adapter> { return std::make_unique<GooglePhotosAdapter>(); },
    .not_applicable =
        {
            {Case::RefusedFolder, "media stand only in albums, which hold no folders"},
            {Case::SlashInName,
             "an album's title names its path: \"a/b\" is the album b in the folder a"},
            {Case::DownloadTooLong,
             "Google Photos names no size of a media item: the body's end is the file's end"},
            {Case::OnlyHiddenChildren,
             "an album holds media only, never folders, and removing it deletes none of them"},
            {Case::OtherKindAtName,
             "albums stand below album/ and media only in albums: a file and a folder never "
             "share a place"},
            {Case::BelowAFile, "media stand only in albums: no path leads below a medium"},
            {Case::RenameOntoExisting, "Google Photos can't rename or move media"},
            {Case::RenameOntoItself, "Google Photos can't rename or move media"},
            {Case::ResumeOntoOtherFile,
             "Google Photos can't resume: every download is whole and replaces the local file"},
        },
});

}  // namespace
}  // namespace quillon::engine::cloud::conformance::googlephotos_adapter
