/*
 * Decides whether a transfer translates text. An explicit type settles it at once, then the mode
 * option, and the name is examined when neither does. Options are read on each call, so a changed
 * setting applies from the next decision.
 */
#include "engine/transfer_request.hpp"

#include "core/ascii.hpp"

namespace quillon::engine {

namespace {

// Without a further bar, substr takes the whole rest, so the last entry is compared before the
// loop ends. The caller passes a non-empty extension, so an empty list or the gap in "txt||md"
// matches nothing.
bool auto_ascii_extension_listed(const core::Options& options, std::string_view extension) {
  const std::string list = core::options_get_string(options, core::OptionId::AutoAsciiFiles);
  std::string_view rest = list;
  for (;;) {
    const auto bar = rest.find('|');
    if (core::ascii_iequals(rest.substr(0, bar), extension)) return true;
    if (bar == std::string_view::npos) return false;
    rest.remove_prefix(bar + 1);
  }
}

bool ascii_by_name(const core::Options& options, std::string_view name) {
  if (const auto slash = name.find_last_of("/\\"); slash != std::string_view::npos) {
    name.remove_prefix(slash + 1);
  }
  const auto dot = name.rfind('.');
  // "notes." and ".profile" have no extension, while ".a.txt" has "txt".
  const bool has_extension = dot != std::string_view::npos && dot + 1 != name.size() && dot != 0;
  if (!has_extension) {
    const auto option = !name.empty() && name.front() == '.' ? core::OptionId::AutoAsciiDotfiles
                                                             : core::OptionId::AutoAsciiNoExtension;
    return core::options_get_int(options, option) != 0;
  }
  return auto_ascii_extension_listed(options, name.substr(dot + 1));
}

}  // namespace

bool transfer_is_ascii(const core::Options& options, TransferType type,
                       std::string_view remote_name) {
  switch (type) {
    case TransferType::Ascii:
      return true;
    case TransferType::Binary:
      return false;
    case TransferType::Auto:
      break;
  }
  switch (core::options_get_int(options, core::OptionId::AsciiBinaryMode)) {
    case 1:
      return true;
    case 2:
      return false;
    default:
      return ascii_by_name(options, remote_name);
  }
}

}  // namespace quillon::engine
