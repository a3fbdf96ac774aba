// Documentation capture under Xvfb: the program itself runs every scene against a vsftpd
// started here and leaves one PNG per scene in the build folder (doc-capture/), reporting
// each; the scene filter and the window size from the environment; the user's settings
// folder is never touched.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <spawn.h>
#include <stb_image.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "gui/shell/doc_capture/doc_capture.hpp"
#include "support/ftp_peers.hpp"
#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

extern char** environ;

namespace quillon::gui {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// The program run with extra environment variables, its output in files.
struct CaptureRun {
  int status = -1;
  std::string out;
  std::string err;
  double seconds = 0;
};

CaptureRun run_capture(const fs::path& scratch, const std::map<std::string, std::string>& vars,
                       std::chrono::seconds limit) {
  std::vector<std::string> env;
  for (char** e = environ; *e != nullptr; ++e) {
    const std::string entry = *e;
    const std::string name = entry.substr(0, entry.find('='));
    if (!vars.contains(name) && !name.starts_with("QUILLON_")) env.push_back(entry);
  }
  for (const auto& [name, value] : vars) env.push_back(name + "=" + value);
  std::vector<char*> envp;
  for (std::string& entry : env) envp.push_back(entry.data());
  envp.push_back(nullptr);
  const fs::path out = scratch / "stdout";
  const fs::path err = scratch / "stderr";
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  std::string program = QUILLON_BINARY;
  char* argv[] = {program.data(), nullptr};
  pid_t pid = -1;
  const auto start = std::chrono::steady_clock::now();
  const int spawned = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv, envp.data());
  posix_spawn_file_actions_destroy(&actions);
  CaptureRun run;
  if (spawned != 0) return run;
  const auto end = start + limit;
  for (;;) {
    int status = 0;
    if (::waitpid(pid, &status, WNOHANG) == pid) {
      run.status = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
      break;
    }
    if (std::chrono::steady_clock::now() > end) {
      ::kill(pid, SIGKILL);
      ::waitpid(pid, nullptr, 0);
      break;
    }
    std::this_thread::sleep_for(50ms);
  }
  run.seconds = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  run.out = test::read_file(out);
  run.err = test::read_file(err);
  return run;
}

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

struct Png {
  int width = 0;
  int height = 0;
  std::vector<unsigned char> rgba;
};

Png load(const fs::path& path) {
  Png png;
  int channels = 0;
  unsigned char* px = stbi_load(path.c_str(), &png.width, &png.height, &channels, 4);
  if (px == nullptr) return png;
  png.rgba.assign(px, px + static_cast<std::size_t>(png.width) * png.height * 4);
  stbi_image_free(px);
  return png;
}

// The share of pixels that differ between two pictures of the same size.
double differing(const Png& a, const Png& b) {
  if (a.rgba.size() != b.rgba.size() || a.rgba.empty()) return 1;
  std::size_t count = 0;
  for (std::size_t i = 0; i < a.rgba.size(); i += 4) {
    if (std::memcmp(&a.rgba[i], &b.rgba[i], 3) != 0) ++count;
  }
  return static_cast<double>(count) / static_cast<double>(a.rgba.size() / 4);
}

// Pixels in the band across the middle of the menu row, where the scene's heading sits, that
// are as light as the heading's text: the menu titles end left of it and the toolbar's icons
// right of it are dimmer.
int heading_pixels(const Png& png) {
  int count = 0;
  for (int y = 3; y < 30 && y < png.height; ++y) {
    for (int x = png.width / 2 - 80; x < png.width / 2 + 80; ++x) {
      const unsigned char* p = &png.rgba[(static_cast<std::size_t>(y) * png.width + x) * 4];
      if (p[0] > 200 && p[1] > 200 && p[2] > 200) ++count;
    }
  }
  return count;
}

std::vector<std::string> captured_lines(const fs::path& folder,
                                        const std::vector<std::string>& scenes) {
  std::vector<std::string> out;
  for (const std::string& name : scenes)
    out.push_back("captured " + (folder / (name + ".png")).string());
  return out;
}

TEST(DocCaptureRun, EveryScene) {
  QUILLON_REQUIRE_PEER(test::ftp_server_unavailable(test::FtpServer::Vsftpd));
  test::FtpPeer peer = test::start_vsftpd();
  // Enough files for the queue scene's four downloads.
  for (const char* name :
       {"annual-report.pdf", "budget.xlsx", "logo.png", "notes.txt", "readme.md"}) {
    test::write_file(peer.root / name, std::string(4096, 'q'));
  }
  test::TempDir scratch{"quillon-capture-run"};
  test::TempDir home{"quillon-capture-home"};
  test::TempDir user_settings{"quillon-capture-user"};
  const std::string sentinel = "<?xml version=\"1.0\"?>\n<Quillon><Servers/></Quillon>\n";
  test::write_file(user_settings / "sites.xml", sentinel);
  const fs::path folder = QUILLON_CAPTURE_DIR;
  std::error_code ignored;
  fs::remove_all(folder, ignored);

  const CaptureRun run =
      run_capture(scratch.path(),
                  {{"QUILLON_DOC_CAPTURE", folder.string()},
                   {"QUILLON_DOC_CAPTURE_HOST", peer.host() + ":" + std::to_string(peer.port())},
                   {"QUILLON_CONFIG_DIR", user_settings.path().string()},
                   {"HOME", home.path().string()}},
                  400s);
  std::printf("The whole capture took %.1f s\n", run.seconds);
  ASSERT_EQ(run.status, 0) << run.err;

  std::vector<std::string> scenes;
  for (const DocCaptureScene& scene : doc_capture_scenes("")) scenes.push_back(scene.name);
  EXPECT_EQ(lines(run.out), captured_lines(folder, scenes));
  EXPECT_EQ(run.err.find("capture "), std::string::npos) << run.err;

  const Png empty = load(folder / "main-window-empty.png");
  for (const std::string& name : scenes) {
    SCOPED_TRACE(name);
    const Png png = load(folder / (name + ".png"));
    EXPECT_EQ(png.width, 1280);
    EXPECT_EQ(png.height, 820);
    // Each picture carries its scene's heading.
    EXPECT_GE(heading_pixels(png), 20);
    // Every other scene shows something the empty window does not.
    if (name != "main-window-empty") {
      EXPECT_GT(differing(png, empty), 0.01);
    }
  }
  // The comparison and the queue change the connected window; the picker's search narrows it.
  const Png connected = load(folder / "main-window-connected.png");
  EXPECT_GT(differing(load(folder / "main-window-queue.png"), connected), 0.001);
  EXPECT_GT(differing(load(folder / "directory-comparison.png"), connected), 0.001);
  EXPECT_GT(differing(load(folder / "site-manager-picker.png"),
                      load(folder / "site-manager-picker-search.png")),
            0.001);

  // The user's settings folder is as it was: no sites replaced, no exception recorded.
  EXPECT_EQ(test::read_file(user_settings / "sites.xml"), sentinel);
  std::vector<std::string> left;
  for (const auto& entry : fs::directory_iterator(user_settings.path())) {
    left.push_back(entry.path().filename().string());
  }
  EXPECT_EQ(left, std::vector<std::string>{"sites.xml"});
}

TEST(DocCaptureRun, OnlyListAndSize) {
  test::TempDir scratch{"quillon-capture-only"};
  test::TempDir home{"quillon-capture-home"};
  const fs::path folder = scratch / "shots" / "nested";  // made with its parents
  const CaptureRun run =
      run_capture(scratch.path(),
                  {{"QUILLON_DOC_CAPTURE", folder.string()},
                   {"QUILLON_DOC_CAPTURE_ONLY", " about , export ,no-such-scene"},
                   {"QUILLON_DOC_CAPTURE_SIZE", "900 x 700"},
                   {"QUILLON_CONFIG_DIR", (scratch / "settings").string()},
                   {"HOME", home.path().string()}},
                  120s);
  ASSERT_EQ(run.status, 0) << run.err;
  EXPECT_EQ(lines(run.out), captured_lines(folder, {"export", "about"}));
  for (const char* name : {"export", "about"}) {
    const Png png = load(folder / (std::string(name) + ".png"));
    EXPECT_EQ(png.width, 900) << name;
    EXPECT_EQ(png.height, 700) << name;
    EXPECT_GE(heading_pixels(png), 20) << name;
  }
  EXPECT_FALSE(fs::exists(scratch / "settings"));

  // A list that names no scene: the program quits at once, having written nothing.
  const fs::path none = scratch / "none";
  const CaptureRun nothing = run_capture(scratch.path(),
                                         {{"QUILLON_DOC_CAPTURE", none.string()},
                                          {"QUILLON_DOC_CAPTURE_ONLY", "nothing"},
                                          {"QUILLON_DOC_CAPTURE_SIZE", "wide x 700"},
                                          {"HOME", home.path().string()}},
                                         60s);
  ASSERT_EQ(nothing.status, 0) << nothing.err;
  EXPECT_EQ(nothing.out, "");
  EXPECT_TRUE(fs::is_empty(none));
}

}  // namespace
}  // namespace quillon::gui
