// The option table, built from its rows (core/option_rows.hpp).
#include <array>

#include "core/options.hpp"

namespace quillon::core {
namespace {

struct Row {
  std::string_view name;
  OptionKind kind;
  std::string_view default_value;
  std::int64_t min;
  std::int64_t max;
  bool not_saved;
};

// Any service that answers a plain request with the caller's address as text.
constexpr std::string_view kIpEchoAddress = "https://api.ipify.org";

// The default of "Auto Ascii files".
constexpr std::string_view kAutoAsciiExtensions =
    "ac|am|asp|bat|c|cfm|cgi|conf|cpp|css|dhtml|diz|h|hpp|htm|html|in|inc|java|js|jsp|lua|m4|"
    "mak|md5|nfo|nsi|pas|patch|php|phtml|pl|po|py|qmail|sh|sha1|sha256|sha512|shtml|sql|svg|"
    "tcl|tpl|txt|vbs|xhtml|xml|xrc";

#define QUILLON_OPTION_ROW(id, name, kind, default_value, min, max, not_saved) \
  {name, OptionKind::kind, default_value, min, max, not_saved},
// Row i is option i.
constexpr std::array<Row, kOptionCount> kTable{{QUILLON_OPTION_ROWS(QUILLON_OPTION_ROW)}};
#undef QUILLON_OPTION_ROW

}  // namespace

OptionDef options_definition(OptionId id) {
  auto index = static_cast<std::size_t>(id);
  if (index >= kTable.size())
    return OptionDef{"", "", 0, 0, OptionId::Invalid, OptionKind::Text, true};
  const Row& row = kTable[index];
  return OptionDef{row.name, row.default_value, row.min, row.max, id, row.kind, row.not_saved};
}

OptionId options_id_from_name(std::string_view name) {
  for (std::size_t i = 0; i < kTable.size(); ++i) {
    const std::string_view candidate = kTable[i].name;
    if (candidate.size() == name.size() && candidate == name) return static_cast<OptionId>(i);
  }
  return OptionId::Invalid;
}

}  // namespace quillon::core
