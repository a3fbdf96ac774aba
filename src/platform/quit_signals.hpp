#pragma once
// SIGTERM, SIGINT and SIGHUP as requests to quit. While a QuitSignals lives, the three are
// blocked in the thread that made it and in every thread started after it, and a thread of its
// own takes them with sigwait: it records the signal and calls the waker, so the window loop
// wakes and ends the program as a confirmed quit does (state and queue saved). Make it before
// any other thread starts, so that no thread is left to die of the default action.
#include <functional>
#include <mutex>
#include <thread>

namespace quillon::platform {

class QuitSignals {
 public:
  QuitSignals();
  ~QuitSignals();
  QuitSignals(const QuitSignals&) = delete;
  QuitSignals& operator=(const QuitSignals&) = delete;

  // Called on the signal thread after each signal is recorded (may be set later, once the
  // window that it wakes exists).
  void set_waker(std::function<void()> waker);

 private:
  void run();

  std::mutex mutex_;
  std::function<void()> waker_;
  bool stopping_ = false;
  std::thread thread_;
};

// Takes the last of the three signals that came while a QuitSignals lived: its number, or 0
// when none came since the last take.
int take_quit_signal();

}  // namespace quillon::platform
