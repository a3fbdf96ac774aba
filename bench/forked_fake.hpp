#pragma once
// A fake service in a child process of its own, so that its CPU time is the server's in the
// side-by-side figures. Fork it before the benchmark has any thread: `serve` makes and seeds the
// fake in the child and calls `ready` with its port; `ready` never returns, the child waiting
// there until stop_forked_fake ends it.
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <exception>
#include <functional>
#include <initializer_list>
#include <stdexcept>
#include <string>

namespace quillon::bench {

struct ForkedFake {
  pid_t pid = 0;
  std::uint16_t port = 0;
  int keep_alive = -1;  // the child ends when this closes
};

using FakeReady = std::function<void(std::uint16_t port)>;

inline ForkedFake fork_fake(const std::function<void(const FakeReady& ready)>& serve) {
  int report[2];
  int stop[2];
  if (::pipe(report) != 0 || ::pipe(stop) != 0) throw std::runtime_error("no pipe");
  const pid_t pid = ::fork();
  if (pid < 0) throw std::runtime_error("could not fork the fake");
  if (pid == 0) {
    ::close(report[0]);
    ::close(stop[1]);
    serve([&](std::uint16_t port) {
      const std::string text = std::to_string(port) + "\n";
      if (::write(report[1], text.data(), text.size()) < 0) std::_Exit(1);
      char byte = 0;
      while (::read(stop[0], &byte, 1) > 0) {
      }
      std::_Exit(0);
    });
    std::_Exit(1);  // `serve` gave no port
  }
  ::close(report[1]);
  ::close(stop[0]);
  char text[32] = {};
  const ssize_t n = ::read(report[0], text, sizeof text - 1);
  ::close(report[0]);
  if (n <= 0) throw std::runtime_error("the fake did not start");
  return {pid, static_cast<std::uint16_t>(std::stoi(text)), stop[1]};
}

inline void stop_forked_fake(ForkedFake& fake) {
  if (fake.pid == 0) return;
  ::close(fake.keep_alive);
  int status = 0;
  ::waitpid(fake.pid, &status, 0);
  fake = {};
}

// The main of a benchmark whose fakes run in child processes: `start` does what must come
// before this process has any thread (a fork, or what a fake needs made first), `run` runs the
// benchmarks, and the fakes end after them (one never forked is left alone).
inline int main_with_forked_fakes(const char* program, const std::function<void()>& start,
                                  const std::function<int()>& run,
                                  std::initializer_list<ForkedFake*> fakes) {
  try {
    start();
  } catch (const std::exception& e) {
    std::fprintf(stderr, "%s: %s\n", program, e.what());
    return 1;
  }
  const int status = run();
  for (ForkedFake* fake : fakes) stop_forked_fake(*fake);
  return status;
}

}  // namespace quillon::bench
