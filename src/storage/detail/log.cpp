#include "storage/detail/log.hpp"

#include <spdlog/spdlog.h>

#include <memory>
#include <mutex>
#include <string>

namespace quillon::storage::detail {

std::shared_ptr<spdlog::logger> diagnostic_logger(std::string_view target) {
  static std::mutex mutex;
  std::lock_guard lock(mutex);
  std::string name(target);
  if (auto existing = spdlog::get(name)) return existing;
  auto logger = spdlog::default_logger()->clone(name);
  try {
    // Takes the level set for this name (or the global one) and the program's pattern, and
    // registers the logger, so a filter such as "warn,quillon::gui::app=debug" reaches loggers
    // made after it was read.
    spdlog::initialize_logger(logger);
  } catch (const spdlog::spdlog_ex&) {
    // Registered by someone else in the meantime.
    if (auto existing = spdlog::get(name)) return existing;
  }
  return logger;
}

void log_warning(std::string_view target, std::string_view message) {
  try {
    diagnostic_logger(target)->warn("{}", message);
  } catch (...) {
    // A diagnostic line is never worth failing the caller.
  }
}

}  // namespace quillon::storage::detail
