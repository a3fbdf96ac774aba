// SIGTERM, SIGINT and SIGHUP sent to the process are taken by the signal thread, which records
// each and wakes the window loop; nothing ends the process.
#include "platform/quit_signals.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <thread>

namespace quillon::platform {
namespace {

using namespace std::chrono_literals;

TEST(QuitSignals, EachOfTheThreeIsTakenAndWakesTheLoop) {
  std::atomic<int> woken{0};
  QuitSignals signals;
  signals.set_waker([&] { ++woken; });
  EXPECT_EQ(take_quit_signal(), 0);
  for (const int signal : {SIGTERM, SIGINT, SIGHUP}) {
    SCOPED_TRACE(signal);
    const int before = woken.load();
    ASSERT_EQ(::kill(::getpid(), signal), 0);
    const auto end = std::chrono::steady_clock::now() + 5s;
    while (woken.load() == before && std::chrono::steady_clock::now() < end) {
      std::this_thread::sleep_for(5ms);
    }
    EXPECT_EQ(woken.load(), before + 1);
    EXPECT_EQ(take_quit_signal(), signal);
    EXPECT_EQ(take_quit_signal(), 0);  // taken once
  }
}

}  // namespace
}  // namespace quillon::platform
