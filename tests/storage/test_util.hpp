#pragma once
// Small fixtures shared by the storage tests.
#include <spdlog/sinks/ringbuffer_sink.h>
#include <spdlog/spdlog.h>
#include <time.h>

#include <memory>
#include <string>
#include <vector>

#include "support/env_guard.hpp"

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

}  // namespace quillon::storage::testutil
