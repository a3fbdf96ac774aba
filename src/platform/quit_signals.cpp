#include "platform/quit_signals.hpp"

#include <pthread.h>
#include <signal.h>

#include <atomic>

namespace quillon::platform {

namespace {

std::atomic<int> g_received{0};

sigset_t quit_set() {
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGTERM);
  sigaddset(&set, SIGINT);
  sigaddset(&set, SIGHUP);
  return set;
}

}  // namespace

QuitSignals::QuitSignals() {
  const sigset_t set = quit_set();
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  thread_ = std::thread([this] { run(); });
}

QuitSignals::~QuitSignals() {
  {
    std::lock_guard lock(mutex_);
    stopping_ = true;
  }
  // The signal thread takes this one too and sees that it is to stop.
  pthread_kill(thread_.native_handle(), SIGHUP);
  thread_.join();
  const sigset_t set = quit_set();
  pthread_sigmask(SIG_UNBLOCK, &set, nullptr);
}

void QuitSignals::set_waker(std::function<void()> waker) {
  std::lock_guard lock(mutex_);
  waker_ = std::move(waker);
}

void QuitSignals::run() {
  const sigset_t set = quit_set();
  for (;;) {
    int signal = 0;
    if (sigwait(&set, &signal) != 0) continue;
    std::lock_guard lock(mutex_);
    if (stopping_) return;
    g_received = signal;
    if (waker_) waker_();
  }
}

int take_quit_signal() { return g_received.exchange(0); }

}  // namespace quillon::platform
