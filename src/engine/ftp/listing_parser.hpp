#pragma once
// The LIST reply parser: Unix long listings and their variants, bracket rights, DOS/IIS,
// EPLF, VMS, MVS (data sets, members, load modules), IBM i, HP NonStop, VxWorks and z/VM.
// Pure functions: no options are read and nothing is logged.
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "core/server_path.hpp"
#include "engine/ftp/listing_dates.hpp"
#include "engine/listing.hpp"

namespace quillon::engine::ftp {

// The line formats by number, which is also their default trial order.
enum class ListingFormat : std::uint8_t {
  Unix = 0,
  BracketRights = 1,
  Dos = 2,
  Eplf = 3,
  Vms = 4,
  Mvs = 5,
  IbmI = 6,
  HpNonStop = 7,
  VxWorks = 8,
  Zvm = 9,
};

enum class MvsListingMode : std::uint8_t { None, DataSets, Members, LoadModules };

// The state of one listing parse; lines are fed in order.
struct ListingParser {
  std::vector<DirEntry> entries;
  // A VMS name whose details come on the next line.
  std::optional<std::string> pending_vms_name;
  core::ServerType server_type = core::ServerType::Detect;
  ListingDateTime server_now;
  std::int32_t tz_offset_minutes = 0;
  MvsListingMode mvs_mode = MvsListingMode::None;
  std::vector<ListingToken> scratch_tokens;  // reused between lines
};

// A parser for a site's server type and time-zone offset (minutes the server's clock runs
// ahead of UTC), with the server's clock taken from `utc_now`.
ListingParser listing_parser_new(core::ServerType server_type, std::int32_t tz_offset_minutes,
                                 core::FileTime utc_now);

struct ParsedListingLine {
  ListingFormat format;
  DirEntry entry;
};

// The entries of a LIST reply in line order; "." and ".." and unreadable lines are left out.
std::vector<DirEntry> parse_listing(std::span<const std::string> lines,
                                    core::ServerType server_type, std::int32_t tz_offset_minutes);
// The same with a given clock reading in place of the system clock.
std::vector<DirEntry> parse_listing(std::span<const std::string> lines,
                                    core::ServerType server_type, std::int32_t tz_offset_minutes,
                                    core::FileTime utc_now);

// One line (line ends already removed). May set or clear the pending VMS name and change the
// MVS listing mode.
std::optional<ParsedListingLine> parse_listing_line(ListingParser& parser, std::string_view line);

// A VMS line: an entry, a bare "NAME;1" whose details follow on the next line, or nothing.
struct VmsNameOnly {
  std::string name;
};
using VmsLine = std::variant<std::monostate, DirEntry, VmsNameOnly>;
VmsLine parse_vms_line(const ListingParser& parser, std::string_view text);

// The words of a line, split at runs of Unicode white space, with their byte offsets.
std::vector<ListingToken> split_tokens(std::string_view line);
// "1234" or "1,234,567" as a number; nothing for any other shape or when it does not fit.
std::optional<std::uint64_t> parse_listing_size(std::string_view token);

}  // namespace quillon::engine::ftp
