#pragma once
// The network setup assistant's record: the choices of its pages (copied from the options when
// it opens, written back only by "Save"), the page shown and the state of its test.
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>

namespace quillon::gui {

// Progress of the assistant's test; only Running is polled.
enum class NetconfTestStatus : std::uint8_t { NotRun, Running, Passed, Unreachable, NoListing };

struct NetworkWizardState {
  std::size_t page = 0;
  bool passive = true;
  bool fallback = false;
  std::int64_t pasv_reply_fallback = 0;  // 0 or 1
  bool limit_ports = false;
  std::int64_t ports_low = 0;
  std::int64_t ports_high = 0;
  std::int64_t external_ip_mode = 0;
  std::string external_ip;
  std::string external_resolver;
  std::string test_host;
  std::uint16_t test_port = 21;  // the FTP port of the test server
  NetconfTestStatus status = NetconfTestStatus::NotRun;
  // While running: whether the test tab got signed in, and since when it has been idle.
  bool signed_in = false;
  std::optional<std::chrono::steady_clock::time_point> idle_since;
  std::optional<std::uint64_t> test_tab;  // the session id of the last test's tab
};

}  // namespace quillon::gui
