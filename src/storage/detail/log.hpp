#pragma once
// Warnings of the settings storage, sent to the program's diagnostic log under a target name
// ("quillon::storage::paths", "quillon::storage::certs", "quillon::storage::logfile").
#include <memory>
#include <string_view>

namespace spdlog {
class logger;
}

namespace quillon::storage::detail {

inline constexpr std::string_view kLogPaths = "quillon::storage::paths";
inline constexpr std::string_view kLogCerts = "quillon::storage::certs";
inline constexpr std::string_view kLogFile = "quillon::storage::logfile";

// Writes the message alone at level warning to the logger of that name. A logger registered
// under the name is used as it is; otherwise one is made from the default logger's sinks.
void log_warning(std::string_view target, std::string_view message);

// The program's diagnostic logger of that target name: the one registered under the name, or
// one made from the default logger's sinks and registered. The window's logger comes from here
// too.
std::shared_ptr<spdlog::logger> diagnostic_logger(std::string_view target);

}  // namespace quillon::storage::detail
