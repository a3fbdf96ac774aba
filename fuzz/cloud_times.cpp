// The readers of the times services send, as text or as counts: each gives a time the program
// can hold down to its whole second, or none (never one held at an end of the time type, whose
// whole second would wrap around), and what the writers make of a time reads back the same.
#include <chrono>
#include <nlohmann/json.hpp>
#include <string>

#include "engine/cloud/b2/names.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/protondrive/links.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"

using namespace quillon;
using namespace quillon::engine::cloud;
using std::chrono::floor;
using std::chrono::seconds;

namespace {

using Time = std::optional<core::FileTime>;

// The writers' texts read back: to the second, the millisecond or the nanosecond they keep.
void check_round_trips(core::FileTime time) {
  const auto second = core::FileTime(floor<seconds>(time));
  FUZZ_CHECK(parse_cloud_timestamp(cloud_utc_seconds_text(time)) == second);
  const auto milli = core::FileTime(floor<std::chrono::milliseconds>(time));
  FUZZ_CHECK(parse_cloud_timestamp(cloud_utc_millis_text(time)) == milli);
  FUZZ_CHECK(cloud_time_from_epoch_seconds(std::stoll(cloud_epoch_seconds_text(time))) == second);
  FUZZ_CHECK(filefabric::filefabric_parse_time(filefabric::filefabric_time_text(time)) == second);
  FUZZ_CHECK(gcs::gcs_read_mtime(nlohmann::json{{"metadata", gcs::gcs_mtime_metadata(time)}}) ==
             time);
  if (time.time_since_epoch().count() >= 0) {
    FUZZ_CHECK(cloud_parse_mtime(cloud_mtime_text(time)) == time);
    FUZZ_CHECK(swift::swift_parse_mtime(cloud_mtime_text(time)) == time);
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  const std::int64_t count = static_cast<std::int64_t>(input.u64());
  const std::string text(input.rest());

  Time time;
  switch (reader % 14) {
    case 0:
      time = parse_cloud_timestamp(text);
      break;
    case 1:
      time = parse_rfc3339(text);
      break;
    case 2:
      time = cloud_parse_mtime(text);
      break;
    case 3:
      time = swift::swift_parse_mtime(text);
      break;
    case 4:
      time = swift::swift_listing_time(text);
      break;
    case 5:
      time = protondrive::proton_parse_modification_time(text);
      break;
    case 6:
      time = jottacloud::jottacloud_parse_time(text);
      break;
    case 7:
      time = filefabric::filefabric_parse_time(text);
      break;
    case 8:
      time = b2::b2_header_time(text);
      break;
    case 9:
      time = fichier::fichier_time(nlohmann::json(text));
      break;
    case 10:
      time = cloud_time_from_epoch_seconds(count);
      break;
    case 11:
      time = cloud_time_from_epoch_millis(count);
      break;
    case 12:
      time = cloud_time_from_epoch_micros(count);
      break;
    case 13: {
      const auto now = std::chrono::system_clock::time_point(seconds(1'700'000'000));
      time = filen::filen_time_from_number(count, now);
      break;
    }
  }
  fuzz::check_time(time);
  if (time) check_round_trips(*time);
  return 0;
}
