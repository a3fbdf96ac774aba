// Documentation capture: the scene driver's frame and time rules over an injected clock, the
// scene list and its filter, the screenshot callback (straight alpha, PNG, report lines), the
// sample data and the scene actions on a started application state.
#include "gui/shell/doc_capture/doc_capture.hpp"

#include <gtest/gtest.h>
#include <imgui.h>
#include <imgui_internal.h>
#include <stb_image.h>
#include <sys/stat.h>

#include <chrono>
#include <optional>
#include <string>
#include <vector>

#include "app_fixture.hpp"
#include "core/local_path.hpp"
#include "core/protocol.hpp"
#include "gui/dialogs/message_box.hpp"
#include "gui/shell/commands.hpp"
#include "gui/shell/frame.hpp"
#include "gui/shell/headless_frames.hpp"
#include "gui/shell/quickconnect.hpp"
#include "gui/sites/site_manager.hpp"
#include "gui/widgets/theme_style.hpp"
#include "gui/widgets/ui.hpp"
#include "storage/trust_store.hpp"

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Most of these tests step the capture driver by hand: Driver holds an application state and a
// clock that the test moves, and step returns the screenshot callback when a frame asked for one.
// A scene runs its setup, waits for enough frames, time and readiness, asks once, and then stands
// still until the callback has set the saved flag. The next step runs the closing action and moves
// to the following scene; a step with no scene left confirms quitting. The fixture tests run scene
// actions on a started application, and one of them sends the whole cycle through headless frames.
std::vector<std::string> names(const std::vector<DocCaptureScene>& scenes) {
  std::vector<std::string> out;
  for (const DocCaptureScene& scene : scenes) out.push_back(scene.name);
  return out;
}

// A driver over an empty application state, a clock the test moves and an output folder.
struct Driver {
  test::TempDir out{"quillon-capture-out"};
  AppState app;
  // The clock starts at its epoch and moves only by the advance given to step, so no test here
  // waits for real time.
  Clock::time_point now{};
  int woken = 0;
  std::vector<AppCommandKind> left;  // the commands the steps gave, in order

  explicit Driver(std::vector<DocCaptureScene> scenes) {
    auto mode = std::make_unique<DocCaptureMode>();
    mode->output = out.path();
    mode->scenes = std::move(scenes);
    // The clock and wake callbacks hold a pointer to this Driver, so it must stay at the address
    // where it was constructed for as long as the mode is used.
    mode->now = [this] { return now; };
    mode->wake = [this] { ++woken; };
    app.doc_capture = std::move(mode);
  }
  DocCaptureMode& mode() { return *app.doc_capture; }
  // One frame; the screenshot request it made, if any.
  std::function<void(CapturedImage)> step(std::chrono::milliseconds advance = 0ms) {
    // A fresh context for each step, so a request seen afterwards was made by this frame and is
    // not left from an earlier one.
    FrameContext frame;
    if (auto command = doc_capture_step(mode(), window_parts(app), frame)) {
      // The command is only recorded, not executed. The tests can thus check what an action asks
      // for without running it.
      left.push_back(command->kind);
    }
    // Each frame must ask for the next one at once. The driver counts frames, so it would stall in
    // a window that redraws only on input.
    EXPECT_EQ(frame.requests.repaint_within, 0ms);
    // Time moves after the step, so frame n sees n - 1 advances. At 10 ms per frame, frame 61 sees
    // exactly 600 ms, which is not more than 0.6 s, and frame 62 sees 610 ms and asks.
    now += advance;
    return frame.requests.screenshot;
  }
};

// Two pixels of four bytes each, one opaque and one fully transparent. Neither is changed by the
// conversion to straight alpha.
CapturedImage tiny_image() { return CapturedImage{2, 1, {10, 20, 30, 255, 0, 0, 0, 0}}; }

TEST(DocCapture, ScreenshotWaitsForFramesTimeAndReadiness) {
  struct Case {
    bool ready;
    int ms_per_frame;
    std::uint32_t frame;  // the frame that asks for the screenshot
  };
  // Readiness replaces neither minimum, and a scene that is not ready is taken anyway after 60 s.
  // At 1000 ms per frame, frame 61 sees exactly 60 s and frame 62 sees 61 s; at 5000 ms, frame 26
  // already sees 125 s, so the frame count decides.
  const Case cases[] = {
      {true, 10, 62},     // 0.6 s must have passed, not just 26 frames
      {true, 100, 26},    // 26 frames, even though 0.6 s passed long before
      {true, 24, 26},     // 25 * 24 ms = 600 ms is not more than 0.6 s: one frame more
      {false, 1000, 62},  // never ready: after more than 60 s
      {false, 5000, 26},  // never ready, 60 s passed early: still 26 frames
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.ready << " " << c.ms_per_frame);
    // The scene has no setup and no closing action, so nothing but the waiting rules decides when
    // it asks.
    Driver driver({{"only", {}, [ready = c.ready](const WindowParts&) { return ready; }, {}}});
    // 24 ms per frame reaches exactly 600 ms at frame 26, so the 27th asks.
    const std::uint32_t expected = c.ms_per_frame == 24 ? 27 : c.frame;
    std::uint32_t asked = 0;
    // The limit of 200 frames turns a request that is not made into a failed comparison instead of
    // an endless loop.
    for (std::uint32_t i = 1; i <= 200 && asked == 0; ++i) {
      if (driver.step(std::chrono::milliseconds(c.ms_per_frame))) asked = i;
    }
    EXPECT_EQ(asked, expected);
    // The driver's count starts at 1 for the first frame, like i, and includes the frame that made
    // the request.
    EXPECT_EQ(driver.mode().frames, expected);
    EXPECT_TRUE(driver.mode().requested);
  }
}

TEST(DocCapture, SavedFlagEndsTheSceneAndTheLastSceneQuits) {
  std::vector<std::string> events;
  // Each action leaves a command, which the step that ran it gives to the executor.
  auto scene = [&events](std::string name) {
    // The members are the name, the setup, the readiness test and the closing action. The
    // readiness test is left empty here, so only frames and time hold the scene back.
    return DocCaptureScene{name,
                           doc_capture_reads<>([&events, name] {
                             events.push_back("setup " + name);
                             return AppCommand::plain(AppCommandKind::About);
                           }),
                           {},
                           doc_capture_reads<>([&events, name] {
                             events.push_back("after " + name);
                             return AppCommand::plain(AppCommandKind::Disconnect);
                           })};
  };
  Driver driver({scene("first"), scene("second")});
  // Stands for a site of the user's, which must not appear in the pictures.
  driver.app.documents.sites.own_sites.push_back(
      storage::SiteNode{testing::closed_port_site("Mine", 1)});
  driver.app.dialogs.push_back(nullptr);  // a dialog left open is dropped when a scene starts

  std::function<void(CapturedImage)> shot;
  while (!shot) shot = driver.step(100ms);
  EXPECT_TRUE(driver.app.dialogs.empty());
  // The sample sites replaced the user's.
  ASSERT_EQ(driver.app.documents.sites.own_sites.size(), 2u);
  EXPECT_EQ(driver.app.documents.sites.own_sites[0].folder()->name, "Servers");
  EXPECT_EQ(driver.app.documents.sites.own_sites[1].folder()->name, "Cloud storage");

  // Until the picture is handled the scene stays and nothing more is asked.
  for (int i = 0; i < 5; ++i) EXPECT_FALSE(driver.step(100ms));
  // The index stays on the first scene and its closing action has not run: having asked for a
  // picture does not end a scene, only the saved flag does.
  EXPECT_EQ(driver.mode().index, 0u);
  EXPECT_EQ(events, (std::vector<std::string>{"setup first"}));
  EXPECT_EQ(driver.left, (std::vector<AppCommandKind>{AppCommandKind::About}));

  ::testing::internal::CaptureStdout();
  // Delivers the picture outside a step. The callback writes the file named after the scene,
  // prints the report line, sets the saved flag and wakes the window.
  shot(tiny_image());
  const std::string printed = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(printed, "captured " + (driver.out / "first.png").string() + "\n");
  // The wake is needed because the driver notices the flag only in its next frame.
  EXPECT_EQ(driver.woken, 1);
  EXPECT_TRUE(fs::exists(driver.out / "first.png"));

  EXPECT_FALSE(driver.step(100ms));  // takes the flag: after, next scene
  EXPECT_EQ(driver.left,
            (std::vector<AppCommandKind>{AppCommandKind::About, AppCommandKind::Disconnect}));
  EXPECT_EQ(driver.mode().index, 1u);
  // The step that ends a scene does not yet start the next one: the counter is at 0 and "setup
  // second" runs in the step after it.
  EXPECT_EQ(driver.mode().frames, 0u);
  EXPECT_FALSE(driver.mode().requested);
  // The flag is taken back as it is read. If it stayed set, the second scene would end before its
  // own picture was made.
  EXPECT_FALSE(driver.mode().saved->load());
  EXPECT_FALSE(driver.app.requests.quit_confirmed);

  // Without this the loop below would not run, and the first scene's callback would be used again.
  shot = nullptr;
  while (!shot) shot = driver.step(100ms);
  ::testing::internal::CaptureStdout();
  shot(tiny_image());
  ::testing::internal::GetCapturedStdout();
  driver.step();
  EXPECT_FALSE(driver.app.requests.quit_confirmed);  // the frame that finishes the last scene
  // The step before moved the index past the last scene. This one finds no scene there and
  // confirms quitting, so the closing action's command has a frame of its own before the program
  // ends.
  driver.step();
  EXPECT_TRUE(driver.app.requests.quit_confirmed);
  EXPECT_EQ(events, (std::vector<std::string>{"setup first", "after first", "setup second",
                                              "after second"}));
  EXPECT_EQ(driver.left,
            (std::vector<AppCommandKind>{AppCommandKind::About, AppCommandKind::Disconnect,
                                         AppCommandKind::About, AppCommandKind::Disconnect}));
}

TEST(DocCapture, NoSceneLeftQuitsOnTheFirstFrame) {
  Driver driver({});
  // Index 0 is already past the end of an empty list, so no extra frame is needed here.
  EXPECT_FALSE(driver.step());
  EXPECT_TRUE(driver.app.requests.quit_confirmed);
}

TEST(DocCapture, SceneListInCaptureOrder) {
  // Compared as a whole and in order, so adding, renaming or moving a scene means changing this
  // list too. The names matter outside the program as well, since each one becomes the name of a
  // picture file.
  const std::vector<std::string> expected = {
      "main-window-empty",
      "prompt-insecure-ftp",
      "main-window-connected",
      "main-window-queue",
      "directory-comparison",
      "site-manager-ftp",
      "site-manager-sftp",
      "site-manager-webdav",
      "site-manager-s3",
      "site-manager-s3-r2",
      "site-manager-b2",
      "site-manager-azure-blob",
      "site-manager-azure-files",
      "site-manager-swift",
      "site-manager-gcs",
      "site-manager-google-drive",
      "site-manager-dropbox",
      "site-manager-onedrive",
      "site-manager-box",
      "site-manager-picker",
      "site-manager-picker-search",
      "settings-appearance",
      "settings-startup-and-windows",
      "settings-file-lists",
      "settings-dates-and-sizes",
      "settings-timeouts-and-retries",
      "settings-ftp",
      "settings-ftp-data-channel",
      "settings-proxies",
      "settings-ssh-keys",
      "settings-throughput",
      "settings-text-and-binary",
      "settings-conflicts",
      "settings-editor",
      "settings-open-with-rules",
      "settings-passwords",
      "settings-diagnostics",
      "filters",
      "search",
      "network-wizard",
      "speed-limits",
      "default-file-exists",
      "manual-transfer",
      "add-bookmark",
      "bookmarks",
      "export",
      "clear-private-data",
      "edited-files",
      "custom-command",
      "about",
      "prompt-file-exists",
      "prompt-certificate",
      "prompt-host-key",
  };
  EXPECT_EQ(names(doc_capture_scenes("host")), expected);
}

TEST(DocCapture, SettingsSceneNames) {
  // Letters become lower case, and each run of spaces and slashes becomes one dash. "Read / write
  // rules" shows that neither the slash nor the double space leaves a second dash.
  const std::pair<const char*, const char*> cases[] = {
      {"Startup and windows", "settings-startup-and-windows"},
      {"FTP data channel", "settings-ftp-data-channel"},
      {"Open-with rules", "settings-open-with-rules"},
      {"Proxies", "settings-proxies"},
      {"Read / write  rules", "settings-read-write-rules"},
  };
  for (const auto& [title, name] : cases) {
    EXPECT_EQ(doc_capture_settings_scene_name(title), name) << title;
  }
}

TEST(DocCapture, OnlyListKeepsBuiltInOrder) {
  const std::vector<std::string> all = names(doc_capture_scenes("host"));
  struct Case {
    std::optional<std::string> only;
    std::vector<std::string> kept;
  };
  // Blanks around a name are trimmed, and repeated or unknown names add nothing. The result
  // follows the built-in order and not the order of the filter, so " about ,\texport " gives
  // export first. A filter whose names are all unknown keeps no scene, while an unset one keeps
  // them all.
  const Case cases[] = {
      {" about ,\texport ", {"export", "about"}},
      {"search,,search,unknown", {"search"}},
      {"prompt-host-key,main-window-empty", {"main-window-empty", "prompt-host-key"}},
      {"nothing-by-that-name", {}},
      {"", {}},
      {std::nullopt, all},
      {std::string("about\xff"), all},  // not UTF-8: ignored
  };
  for (const Case& c : cases) {
    // Built anew for each case, because the filter removes scenes from the list it is given.
    std::vector<DocCaptureScene> scenes = doc_capture_scenes("host");
    doc_capture_filter(scenes, c.only);
    EXPECT_EQ(names(scenes), c.kept) << c.only.value_or("(unset)");
  }
}

TEST(DocCapture, StraightAlpha) {
  struct Case {
    std::vector<unsigned char> in, out;
  };
  // Each colour channel becomes channel * 255 / alpha, with halves rounded up and 255 as the top,
  // and alpha itself is kept. So 50 at alpha 100 is 127.5 and becomes 128, while 200 at alpha 100
  // would be 510 and becomes 255.
  const Case cases[] = {
      {{10, 20, 30, 255}, {10, 20, 30, 255}},       // opaque: unchanged
      {{7, 8, 9, 0}, {7, 8, 9, 0}},                 // transparent: unchanged
      {{128, 64, 0, 128}, {255, 128, 0, 128}},      // 64 * 255 / 128 = 127.5, rounded up
      {{200, 100, 50, 100}, {255, 255, 128, 100}},  // clamped to 255
      {{1, 0, 0, 1}, {255, 0, 0, 1}},
      {{127, 100, 3, 254}, {128, 100, 3, 254}},
  };
  for (const Case& c : cases) {
    // A copy, since the conversion works in place and the message below still needs the input.
    std::vector<unsigned char> pixels = c.in;
    doc_capture_unpremultiply(pixels);
    EXPECT_EQ(pixels, c.out) << int(c.in[0]) << "," << int(c.in[3]);
  }
}

TEST(DocCapture, ScreenshotWrittenOrReported) {
  test::TempDir dir{"quillon-capture-png"};
  std::atomic<bool> saved{false};
  int woken = 0;
  const auto wake = [&woken] { ++woken; };
  const fs::path path = dir / "scene.png";
  ::testing::internal::CaptureStdout();
  // The first pixel is half transparent, so the file must hold converted values: 100 * 255 / 128 =
  // 199.2 gives 199, and 50 * 255 / 128 = 99.6 gives 100. The opaque second pixel stays as it is.
  doc_capture_save_screenshot(path, saved, wake,
                              CapturedImage{2, 1, {100, 50, 0, 128, 1, 2, 3, 255}});
  EXPECT_EQ(::testing::internal::GetCapturedStdout(), "captured " + path.string() + "\n");
  // Reads the flag and clears it in one step, so that the failed save further down has to set it
  // again by itself.
  EXPECT_TRUE(saved.exchange(false));
  int w = 0, h = 0, n = 0;
  // Asks for four channels whatever the file holds, so two pixels are the 8 bytes compared below.
  // The buffer belongs to the caller and is freed with stbi_image_free.
  unsigned char* px = stbi_load(path.c_str(), &w, &h, &n, 4);
  ASSERT_NE(px, nullptr);
  EXPECT_EQ(std::vector<unsigned char>(px, px + 8),
            (std::vector<unsigned char>{199, 100, 0, 128, 1, 2, 3, 255}));
  EXPECT_EQ(w, 2);
  EXPECT_EQ(h, 1);
  stbi_image_free(px);

  // A folder that does not exist: reported, and the run still goes on.
  const fs::path nowhere = dir / "missing" / "scene.png";
  ::testing::internal::CaptureStderr();
  // A failed write must still set the flag and wake the window. Otherwise the driver would wait on
  // this scene for a picture that does not come.
  doc_capture_save_screenshot(nowhere, saved, wake, CapturedImage{1, 1, {1, 2, 3, 255}});
  const std::string errors = ::testing::internal::GetCapturedStderr();
  EXPECT_TRUE(errors.starts_with("capture " + nowhere.string() + ": ")) << errors;
  EXPECT_TRUE(saved.load());
  // Once for each of the two saves, the failed one included.
  EXPECT_EQ(woken, 2);
}

TEST(DocCapture, SampleSites) {
  struct Case {
    core::Protocol protocol;
    std::optional<std::string> host;
    std::optional<std::string> user;
    std::string want_host;
    std::uint16_t port;
    std::optional<core::LogonType> logon;  // none: the protocol's first that allows a user
  };
  // A host that is not given falls back to the protocol's default host, as in the Google Drive and
  // Box cases. The port follows from the protocol alone: SFTP gives 22 and implicit FTPS gives
  // 990.
  const Case cases[] = {
      {core::kProtocolSftp, "h", "u", "h", 22, std::nullopt},
      {core::kProtocolFtps, "h", "u", "h", 990, std::nullopt},
      {core::kProtocolFtpes, "h", "u", "h", 21, std::nullopt},
      {core::kProtocolInsecureFtp, "h", std::nullopt, "h", 21, std::nullopt},
      {core::kProtocolHttp, "h", std::nullopt, "h", 80, std::nullopt},
      {core::kProtocolS3, "h", "key", "h", core::protocol_default_port(core::kProtocolS3),
       std::nullopt},
      {core::kProtocolGoogleDrive, std::nullopt, std::nullopt,
       std::string(core::protocol_default_host(core::kProtocolGoogleDrive)),
       core::protocol_default_port(core::kProtocolGoogleDrive), core::LogonType::Password},
      {core::kProtocolBox, std::nullopt, std::nullopt,
       std::string(core::protocol_default_host(core::kProtocolBox)),
       core::protocol_default_port(core::kProtocolBox), core::LogonType::Password},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.protocol);
    const core::Site site =
        doc_capture_sample_site("Sample", c.protocol, c.host, c.user, {{"region", "auto"}});
    EXPECT_EQ(site.name, "Sample");
    EXPECT_EQ(site.server.host, c.want_host);
    EXPECT_EQ(site.server.port, c.port);
    EXPECT_EQ(core::server_get_extra_setting(site.server, "region"), "auto");
    if (c.user) {
      EXPECT_EQ(site.credentials.user, *c.user);
      // An anonymous logon would make the given user name pointless, so the logon type chosen must
      // be another one.
      EXPECT_NE(site.credentials.logon_type, core::LogonType::Anonymous);
    }
    // Checked only where the case names a type. The other cases leave the choice to the rule that
    // the user check above covers.
    if (c.logon) {
      EXPECT_EQ(site.credentials.logon_type, *c.logon);
    }
  }
  // Every site scene finds its sample site.
  storage::SiteTrees trees;
  trees.own_sites = doc_capture_sample_tree();
  std::vector<std::string> sample_names;
  for (const core::Site* site : storage::sites_flatten(trees.own_sites)) {
    sample_names.push_back(site->name);
  }
  // The flattened order is that of the tree, folder by folder. The names must match to the letter,
  // because a scene opens its site by looking up the exact name.
  EXPECT_EQ(sample_names,
            (std::vector<std::string>{"Company FTP", "Web server (SFTP)", "Nextcloud (WebDAV)",
                                      "Amazon S3", "Cloudflare R2", "Backblaze B2", "Azure Blob",
                                      "Azure Files", "OpenStack Swift", "Google Cloud Storage",
                                      "Google Drive", "Dropbox", "OneDrive", "Box"}));
}

TEST(DocCapture, SampleQuestions) {
  // Taken before the samples are built, so the ages measured against it come out slightly short of
  // 72 and 2 hours. The tolerance of 0.1 hour, which is 6 minutes, absorbs that.
  const auto now = std::chrono::system_clock::now();
  const engine::FileExistsPrompt exists = doc_capture_file_exists_sample();
  EXPECT_TRUE(exists.download);
  EXPECT_EQ(exists.local_path, (core::local_home_dir() / "Downloads/report.pdf").string());
  EXPECT_EQ(exists.local_size, 482133u);
  EXPECT_EQ(exists.remote_size, 501920u);
  EXPECT_EQ(core::server_path_display(exists.remote_dir), "/shared/reports");
  ASSERT_TRUE(exists.local_time && exists.remote_time);
  using Hours = std::chrono::duration<double, std::ratio<3600>>;
  EXPECT_NEAR(Hours(now - *exists.local_time).count(), 72, 0.1);
  EXPECT_NEAR(Hours(now - *exists.remote_time).count(), 2, 0.1);

  const engine::TlsDetails tls = doc_capture_certificate_sample().details;
  EXPECT_EQ(tls.port, 21);
  ASSERT_EQ(tls.certificates.size(), 1u);
  const engine::CertificateInfo& cert = tls.certificates[0];
  // The certificate must cover the host it is shown for, so its other names are built from the
  // same host as the prompt's.
  EXPECT_EQ(cert.other_names, (std::vector<std::string>{tls.host, "www." + tls.host}));
  ASSERT_TRUE(cert.not_before && cert.not_after);
  EXPECT_EQ(std::chrono::duration_cast<std::chrono::days>(*cert.not_after - *cert.not_before),
            std::chrono::days(365));
  // Six pairs of digits and five colons: 12 + 5 = 17.
  EXPECT_EQ(cert.serial.size(), 17u);  // six hex bytes joined by ":"

  const engine::HostKeyPrompt key = doc_capture_host_key_sample();
  EXPECT_FALSE(key.changed);
  EXPECT_EQ(key.port, 22);
  // A prefix of 7 characters and then 43, the length of a 32-byte digest in base64 without
  // padding.
  EXPECT_EQ(key.sha256_fingerprint.size(), 7u + 43u);
  // A prefix of 4 characters and then 16 hex pairs with 15 colons between them: 32 + 15 = 47.
  EXPECT_EQ(key.md5_fingerprint.size(), 4u + 47u);
}

using DocCaptureActions = testing::AppFixture;

TEST_F(DocCaptureActions, QuickConnectKeepsPasswordAndPortAndClearsTheUser) {
  auto app = start();
  ASSERT_TRUE(app);
  // A reference to the fields the application itself keeps, so the check below sees what the
  // action wrote there.
  QuickconnectFields& fields = app->views.get<QuickconnectFields>();
  fields = QuickconnectFields{"old", "bob", "secret", "2121"};
  const std::string host = "127.0.0.1:" + std::to_string(closed_port);
  // The action fills in the fields and returns a command. The connection is only started when that
  // command is executed, so both steps are needed before the tab has a site.
  gui_execute_command(*app, doc_capture_quick_connect(fields, host));
  EXPECT_EQ(fields, (QuickconnectFields{host, "", "secret", "2121"}));
  ASSERT_TRUE(app->active().site);
  // The field keeps the port as typed, while the site's host is the part before the colon.
  EXPECT_EQ(app->active().site->server.host, "127.0.0.1");
}

TEST_F(DocCaptureActions, InsecureExceptionGoesToTheTrustStoreInUse) {
  auto app = start();
  ASSERT_TRUE(app);
  struct Case {
    std::string host;
    std::string name;
    std::uint16_t port;
  };
  // The exception is stored by host and port. A port written after the host is split off, and
  // without one FTP's 21 is used.
  const Case cases[] = {{"127.0.0.1:2121", "127.0.0.1", 2121},
                        {"ftp.example.org", "ftp.example.org", 21}};
  for (const Case& c : cases) {
    // An empty entry stands for the question that is still open. The action must clear the stack
    // as well as store the exception.
    app->dialogs.push_back(nullptr);
    EXPECT_EQ(doc_capture_after_insecure_ftp(app->services, app->dialogs, c.host).kind,
              AppCommandKind::Disconnect);
    EXPECT_TRUE(app->dialogs.empty());
    EXPECT_TRUE(app->services.trust_store->is_insecure_host(c.name, c.port)) << c.host;
    // Saved: a store read afresh from the settings folder has it.
    auto reread = storage::trust_store_new(app->services.options);
    // The new store is asked only after it has loaded its file, so a hit there comes from disk and
    // not from the application's memory.
    ASSERT_TRUE(storage::trusted_certs_load(*reread));
    EXPECT_TRUE(reread->is_insecure_host(c.name, c.port)) << c.host;
  }
}

TEST_F(DocCaptureActions, OpenSiteByNameSelectsIt) {
  auto app = start();
  ASSERT_TRUE(app);
  app->documents.sites.own_sites = doc_capture_sample_tree();
  // The tree was just replaced, so its paths are assigned again before a site is opened. The
  // remembered selection is such a path.
  storage::sites_assign_paths(app->documents.sites);
  doc_capture_open_site_by_name(app->documents, *app->services.options, app->dialogs, "Amazon S3");
  const std::string chosen =
      core::options_get_string(*app->services.options, core::OptionId::SitemanagerLastSelected);
  EXPECT_EQ(chosen, "0/My Sites/Cloud storage/Amazon S3");
  ASSERT_EQ(app->dialogs.size(), 1u);
  // The stack holds dialogs through their base type, so the cast also proves that the one opened
  // is the site manager.
  auto* manager = dynamic_cast<SiteManagerDialog*>(app->dialogs[0].get());
  ASSERT_NE(manager, nullptr);
  // The stored path and the dialog's selection must point to the same node. One without the other
  // would show the wrong site or forget the choice.
  EXPECT_EQ(manager->model().selection,
            site_manager_find(app->documents.sites, "0/My Sites/Cloud storage/Amazon S3"));

  // Names match exactly.
  doc_capture_open_site_by_name(app->documents, *app->services.options, app->dialogs, "amazon s3");
  EXPECT_EQ(
      core::options_get_string(*app->services.options, core::OptionId::SitemanagerLastSelected),
      chosen);
  // The manager opens even when no site has the name. Only the remembered selection is left as it
  // was, which the check above shows.
  EXPECT_EQ(app->dialogs.size(), 2u);
}

// Whether a vertex of the current frame's draw data has exactly this colour.
bool drawn_in(Color color) {
  // ImGui stores a packed colour with each vertex, for text as well as shapes, so one hit is
  // enough. The comparison includes alpha, so the same colour drawn faded does not count. The data
  // is that of the latest frame.
  const ImDrawData& data = *ImGui::GetDrawData();
  for (int i = 0; i < data.CmdListsCount; ++i) {
    for (const ImDrawVert& v : data.CmdLists[i]->VtxBuffer) {
      if (v.col == im_color(color)) return true;
    }
  }
  return false;
}

// The heading: the title (else the name) in the heading size; "NEWER" only for a scene marked
// as new, on the title's line after it, in the scene's colour or else the accent.
TEST(DocCaptureHeading, TitleAndTheNewerBadge) {
  struct Case {
    DocCaptureScene scene;
    std::string shown;
    std::optional<Color> badge;  // none: no badge
  };
  const Color red = kDarkPalette.danger;
  // After the three actions come the title, the mark for a new scene and its colour. The fourth
  // case has no title and falls back to the name; the last has a colour but no mark, so it gets no
  // badge.
  const std::vector<Case> cases = {
      {{"about", {}, {}, {}}, "about", std::nullopt},
      {{"about", {}, {}, {}, "About Quillon"}, "About Quillon", std::nullopt},
      {{"search", {}, {}, {}, "Search", true}, "Search", kDarkPalette.accent},
      {{"search", {}, {}, {}, "", true, red}, "search", red},
      {{"search", {}, {}, {}, "Search", false, red}, "Search", std::nullopt},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.shown);
    HeadlessFrames window;
    // Nothing but the heading is in the scene, so a colour found in the draw data can only come
    // from the heading or the bare window.
    window.run(ui_scene([&](Ui& ui) { doc_capture_scene_heading(ui, c.scene); }));
    const WidgetRecord* title = window.probe().find(c.shown, WidgetRole::Label);
    ASSERT_NE(title, nullptr);
    EXPECT_FLOAT_EQ(title->rect.height(), 15);
    const WidgetRecord* badge = window.probe().find("NEWER", WidgetRole::Label);
    EXPECT_EQ(badge != nullptr, c.badge.has_value());
    if (badge == nullptr) {
      // Without a badge neither colour may appear, which also shows that the title itself is not
      // drawn in the accent or the scene's colour.
      EXPECT_FALSE(drawn_in(red));
      EXPECT_FALSE(drawn_in(kDarkPalette.accent));
      continue;
    }
    // At least 8 points lie between the title's end and the badge. The centres are compared next,
    // since the two labels may differ in height and still share a line.
    EXPECT_GE(badge->rect.min.x, title->rect.max.x + 8);
    EXPECT_NEAR(badge->rect.center().y, title->rect.center().y, 0.5f);
    EXPECT_TRUE(drawn_in(*c.badge));
  }
}

// The window shows the heading of the scene in progress, in front of the dialog the scene
// opened, and the next scene's once the picture was handled; none after the last.
TEST_F(DocCaptureActions, EachSceneShowsItsHeadingInFrontOfItsDialog) {
  auto app = start();
  ASSERT_TRUE(app);
  test::TempDir out{"quillon-capture-heading"};
  Clock::time_point now{};
  auto mode = std::make_unique<DocCaptureMode>();
  mode->output = out.path();
  // The type in the angle brackets names the part of the application that the action needs, and
  // the lambda receives it. This one returns no command.
  const DocCaptureAction open_box = doc_capture_reads<DialogStack>(
      [](DialogStack& dialogs) { gui_message_box(dialogs, "Sample", "Sample text"); });
  mode->scenes = {{"first", open_box, {}, {}, "First scene"},
                  {"second", open_box, {}, {}, "Second scene", true}};
  mode->now = [&now] { return now; };
  // Installed after the start and before the first frame, so the frames run below begin with the
  // first scene.
  app->doc_capture = std::move(mode);
  HeadlessFrames window;
  const FrameScene frame = app_scene(*app);
  // ImGui keeps its windows ordered from back to front, so the first active, visible one found
  // from the end is the window in front.
  const auto front_window = [] {
    const ImGuiContext& g = *ImGui::GetCurrentContext();
    for (int i = g.Windows.Size - 1; i >= 0; --i) {
      if (g.Windows[i]->Active && !g.Windows[i]->Hidden) return std::string(g.Windows[i]->Name);
    }
    return std::string();
  };
  // Runs frames until one asks for a picture, then delivers it. At 50 ms per frame the 0.6 s pass
  // well before the 26th frame, so 100 frames are ample. The scene changes only in the next run,
  // when the driver takes the flag. A failed assertion in here leaves the lambda, not the test.
  const auto until_picture = [&] {
    for (int i = 0; i < 100 && !window.requests().screenshot; ++i) {
      now += std::chrono::milliseconds(50);
      window.run(frame);
    }
    ASSERT_TRUE(window.requests().screenshot);
    ::testing::internal::CaptureStdout();
    window.requests().screenshot(tiny_image());
    ::testing::internal::GetCapturedStdout();
  };

  window.run(frame, 2);
  EXPECT_NE(window.probe().find("First scene", WidgetRole::Label), nullptr);
  EXPECT_NE(window.probe().find("Sample", WidgetRole::Window), nullptr);
  // The dialog was opened by the scene's setup, yet the heading has to lie over it, or the picture
  // would show it covered.
  EXPECT_EQ(front_window(), "##capture_heading");
  EXPECT_EQ(window.probe().find("NEWER", WidgetRole::Label), nullptr);
  until_picture();
  // The first of these frames ends the old scene and the second starts and draws the new one, so a
  // single frame would be too early for the checks.
  window.run(frame, 2);
  EXPECT_EQ(window.probe().find("First scene", WidgetRole::Label), nullptr);
  EXPECT_NE(window.probe().find("Second scene", WidgetRole::Label), nullptr);
  EXPECT_NE(window.probe().find("NEWER", WidgetRole::Label), nullptr);
  EXPECT_EQ(front_window(), "##capture_heading");
  until_picture();
  // Here the first frame ends the last scene, and the second finds none left and confirms
  // quitting.
  window.run(frame, 2);
  EXPECT_EQ(window.probe().find("Second scene", WidgetRole::Label), nullptr);
  EXPECT_TRUE(app->requests.quit_confirmed);
}

TEST(DocCaptureSettings, PrivateFolderInUseAndRemoved) {
  // Set to another value beforehand, so the check below proves that creating the folder replaces a
  // setting that was already there.
  test::EnvGuard config{"QUILLON_CONFIG_DIR", "/somewhere/else"};
  fs::path made;
  {
    // The inner block ends the life of this object, and its destructor removes the folder. The
    // path is copied to made so that it can still be checked afterwards.
    auto folder = DocCaptureSettingsFolder::create();
    ASSERT_TRUE(folder) << folder.error();
    made = folder->path();
    EXPECT_STREQ(std::getenv("QUILLON_CONFIG_DIR"), made.c_str());
    struct stat info {};
    ASSERT_EQ(::stat(made.c_str(), &info), 0);
    // The mask keeps the nine permission bits. 0700 gives the owner full access and the group and
    // others none.
    EXPECT_EQ(info.st_mode & 0777, 0700u);
    // A file inside makes sure that the removal also copes with a folder that is not empty, as it
    // would be after a real capture.
    test::write_file(made / "sites.xml", "x");
  }
  EXPECT_FALSE(fs::exists(made));
}

}  // namespace
}  // namespace quillon::gui
