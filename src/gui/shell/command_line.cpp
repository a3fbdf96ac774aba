#include "gui/shell/command_line.hpp"

#include <fmt/format.h>
#include <stdlib.h>

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "core/unicode.hpp"

namespace quillon::gui {

namespace {

// The value options, by their short and long spellings.
struct ValueOption {
  std::string_view short_name;
  std::string_view long_name;
  std::optional<std::string> CommandLine::*field;
};

constexpr ValueOption kValueOptions[] = {
    {"-s", "--site", &CommandLine::site},
    {"-l", "--logontype", &CommandLine::logontype},
    {"-a", "--local", &CommandLine::local},
    {"-c", "--config", &CommandLine::config},
};

CommandLineAnswer usage_error(std::string message) {
  return CommandLineAnswer{std::move(message), kCommandLineErrorStatus};
}

CommandLineAnswer usage_error_with_help(std::string message) {
  return usage_error(fmt::format("{}\n\n{}", message, kUsageText));
}

std::string_view trim_blanks(std::string_view text) {
  constexpr std::string_view kBlanks = " \t\n\r\f\v";
  const auto first = text.find_first_not_of(kBlanks);
  if (first == std::string_view::npos) return {};
  const auto last = text.find_last_not_of(kBlanks);
  return text.substr(first, last - first + 1);
}

std::optional<float> parse_decimal(std::string_view text) {
  text = trim_blanks(text);
  if (text.empty()) return std::nullopt;
  float value = 0;
  const char* end = text.data() + text.size();
  auto [ptr, ec] = std::from_chars(text.data(), end, value, std::chars_format::fixed);
  if (ec != std::errc() || ptr != end) return std::nullopt;
  return value;
}

}  // namespace

CommandLineOutcome parse_command_line(std::span<const std::string> args) {
  CommandLine result;
  for (std::size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (arg == "-h" || arg == "--help") return CommandLineAnswer{std::string(kUsageText)};
    if (arg == "-v" || arg == "--version") return CommandLineAnswer{std::string(kVersionText)};
    const ValueOption* option = nullptr;
    for (const ValueOption& candidate : kValueOptions) {
      if (arg == candidate.short_name || arg == candidate.long_name) option = &candidate;
    }
    if (option != nullptr) {
      if (i + 1 >= args.size()) {
        return usage_error_with_help(fmt::format("{} needs a value", option->short_name));
      }
      const std::string& value = args[++i];
      if (option->field == &CommandLine::logontype && value != "ask" && value != "interactive") {
        return usage_error("-l takes either ask or interactive.");
      }
      result.*(option->field) = value;
      continue;
    }
    if (!arg.empty() && arg.front() == '-') {
      return usage_error_with_help(fmt::format("Unknown option {}", arg));
    }
    result.url = arg;
  }
  if (result.site && result.url) return usage_error("-s can't be combined with a URL.");
  if (result.logontype && !result.url) {
    return usage_error("-l only applies together with a URL.");
  }
  return result;
}

void apply_command_line_config(const CommandLine& command_line) {
  if (command_line.config) ::setenv("QUILLON_CONFIG_DIR", command_line.config->c_str(), 1);
}

bool doc_capture_requested() { return std::getenv("QUILLON_DOC_CAPTURE") != nullptr; }

WindowSize window_inner_size(bool doc_capture, const std::optional<std::string>& capture_size) {
  if (!doc_capture) return {1100, 760};
  constexpr WindowSize kCaptureDefault{1280, 820};
  if (!capture_size || !core::is_valid_utf8(*capture_size)) return kCaptureDefault;
  const std::string_view text = *capture_size;
  const auto x = text.find('x');
  if (x == std::string_view::npos) return kCaptureDefault;
  const auto width = parse_decimal(text.substr(0, x));
  const auto height = parse_decimal(text.substr(x + 1));
  // A side that is a number but no usable size (infinite, not a number, under one pixel)
  // gives the default too.
  const auto usable = [](const std::optional<float>& side) {
    return side && std::isfinite(*side) && *side >= 1;
  };
  if (!usable(width) || !usable(height)) return kCaptureDefault;
  return {*width, *height};
}

std::optional<PasswordSpan> address_password_span(std::string_view address) {
  std::size_t start = 0;
  if (const auto scheme_end = address.find("://"); scheme_end != std::string_view::npos) {
    start = scheme_end + 3;
  }
  std::size_t authority_end = address.find('/', start);
  if (authority_end == std::string_view::npos) authority_end = address.size();
  const std::string_view authority = address.substr(start, authority_end - start);
  const auto at = authority.rfind('@');
  if (at == std::string_view::npos) return std::nullopt;
  const auto colon = authority.substr(0, at).find(':');
  if (colon == std::string_view::npos || colon + 1 == at) return std::nullopt;
  return PasswordSpan{start + colon + 1, at - colon - 1};
}

}  // namespace quillon::gui
