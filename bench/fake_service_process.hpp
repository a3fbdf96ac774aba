#pragma once
// A fake HTTP service of the tests served from a child process of its own, so that its CPU time
// is measured apart from the client's: the side-by-side figures read the server's time through
// the child's pid. Start it before anything in the program starts a thread (at the top of
// main): the child is a copy of the process as it is when it forks.
#include <fmt/format.h>
#include <sys/prctl.h>
#include <sys/types.h>
#include <sys/wait.h>
#include <unistd.h>

#include <csignal>
#include <cstdint>
#include <functional>
#include <stdexcept>
#include <string>

#include "support/fake_http_service.hpp"

namespace quillon::bench {

class FakeServiceProcess {
 public:
  // `setup` adds the routes in the child, on the service it serves (made with `config`).
  explicit FakeServiceProcess(std::function<void(test::FakeHttpService&)> setup,
                              test::FakeHttpService::Config config = {}) {
    int fds[2];
    if (::pipe(fds) != 0) throw std::runtime_error("no pipe for the fake service");
    pid_ = ::fork();
    if (pid_ < 0) throw std::runtime_error("could not start the fake service");
    if (pid_ == 0) {
      ::close(fds[0]);
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      test::FakeHttpService service(config);
      setup(service);
      const std::uint16_t port = service.port();
      if (::write(fds[1], &port, sizeof port) != sizeof port) ::_exit(1);
      ::close(fds[1]);
      for (;;) ::pause();
    }
    ::close(fds[1]);
    if (::read(fds[0], &port_, sizeof port_) != sizeof port_) {
      ::close(fds[0]);
      throw std::runtime_error("the fake service did not start");
    }
    ::close(fds[0]);
  }
  ~FakeServiceProcess() {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  FakeServiceProcess(const FakeServiceProcess&) = delete;
  FakeServiceProcess& operator=(const FakeServiceProcess&) = delete;

  pid_t pid() const { return pid_; }
  std::string base_url() const { return fmt::format("http://127.0.0.1:{}", port_); }

 private:
  pid_t pid_ = -1;
  std::uint16_t port_ = 0;
};

}  // namespace quillon::bench
