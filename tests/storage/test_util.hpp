#pragma once
// Small fixtures shared by the storage tests.
#include <gtest/gtest.h>
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "core/options.hpp"
#include "core/server.hpp"
#include "storage/login.hpp"
#include "support/env_guard.hpp"
#include "support/temp_dir.hpp"

namespace quillon::storage::testutil {

// Sets the time zone for one scope.
struct TimeZoneGuard {
  explicit TimeZoneGuard(const char* zone) : env("TZ", zone) { ::tzset(); }
  ~TimeZoneGuard() { ::tzset(); }
  test::EnvGuard env;
};

// Collects what is written to one diagnostic log target, message text only.
struct CapturedLog {
  explicit CapturedLog(const std::string& name)
      : sink(std::make_shared<spdlog::sinks::ringbuffer_sink_mt>(100)) {
    spdlog::drop(name);
    auto logger = std::make_shared<spdlog::logger>(name, sink);
    logger->set_pattern("%v");
    spdlog::register_logger(logger);
  }
  std::vector<std::string> lines() const { return sink->last_formatted(); }
  std::shared_ptr<spdlog::sinks::ringbuffer_sink_mt> sink;
};

// A private settings folder (QUILLON_CONFIG_DIR) with an options store and a password lock.
struct ConfigDirFixture : ::testing::Test {
  test::TempDir dir;
  test::EnvGuard env{"QUILLON_CONFIG_DIR", dir.path().c_str()};
  core::OptionsPtr options = core::options_store_new();
  LoginStore lock{options};
};

// An SFTP site on port 22 that signs in as "me" with a saved password; named after its host.
inline core::Site password_site(std::string host, std::string password) {
  core::Site site;
  site.server.host = std::move(host);
  site.server.protocol = core::kProtocolSftp;
  site.server.port = 22;
  site.credentials.user = "me";
  site.credentials.password = std::move(password);
  site.credentials.logon_type = core::LogonType::Password;
  site.name = site.server.host;
  return site;
}

}  // namespace quillon::storage::testutil
