// The FTP listing readers: LIST replies as whole listings for every server type and time-zone
// offset, and MLSD lines; every entry named, its time one the program can round, its size no
// negative number read as unsigned. Each line is also a file's name, listed by a Unix LIST line
// and by an MLSD line: both read it back whole, blanks at its ends included.
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "engine/ftp/listing_parser.hpp"
#include "engine/ftp/mlsd.hpp"
#include "entry_checks.hpp"
#include "fuzz_input.hpp"

using namespace quillon;

namespace {

// The name as vsftpd lists it by LIST and proftpd by MLSD: what each reads is the name.
void check_name_both_ways(std::string_view name) {
  // A line end cannot stand in a name of either listing.
  if (name.empty() || name.find_first_of("\r\n") != std::string_view::npos) return;
  const core::FileTime now{std::chrono::seconds(1'700'000'000)};
  const std::vector<std::string> list = {
      "-rw-r--r--    1 0        0               5 Nov 14 22:13 " + std::string(name)};
  const auto listed = engine::ftp::parse_listing(list, core::ServerType::Unix, 0, now);
  if (name != "." && name != "..") {
    FUZZ_CHECK(listed.size() == 1);
    FUZZ_CHECK(listed.front().name == name);
  }
  const std::string fact = "type=file;size=5;modify=20231114221320; " + std::string(name);
  if (const auto entry = engine::ftp::parse_mlsd_line(fact)) FUZZ_CHECK(entry->name == name);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const auto server_type = static_cast<core::ServerType>(input.byte() % core::kServerTypeCount);
  const std::int32_t tz_offset = static_cast<std::int8_t>(input.byte()) * 15;
  std::vector<std::string> lines;
  std::string_view text = input.rest();
  while (!text.empty()) {
    const auto end = text.find('\n');
    std::string_view line = text.substr(0, end);
    if (line.ends_with('\r')) line.remove_suffix(1);
    lines.emplace_back(line);
    if (const auto entry = engine::ftp::parse_mlsd_line(line)) fuzz::check_entry(*entry, line);
    check_name_both_ways(line);
    if (end == std::string_view::npos) break;
    text.remove_prefix(end + 1);
  }
  // A fixed clock: the same input always reads the same way.
  const core::FileTime now{std::chrono::seconds(1'700'000'000)};
  // Sizes may be written with thousands separators.
  std::string source(reinterpret_cast<const char*>(data), size);
  std::erase(source, ',');
  for (const auto& entry : engine::ftp::parse_listing(lines, server_type, tz_offset, now)) {
    fuzz::check_entry(entry, source);
    FUZZ_CHECK(!entry.name.empty());
  }
  return 0;
}
