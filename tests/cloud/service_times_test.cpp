// Every reader of a time a service sends, over dates the program's time type can and cannot
// hold: a date outside 1677-09-21 00:12:44 to 2262-04-11 23:47:16 UTC reads as no time, never as
// one wrapped around (a file of 1011 listed as 2262, newer than every local file) or cut to
// another year (9999 as 1816). Each reader gets the date in its own service's form.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <chrono>
#include <functional>
#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "engine/cloud/b2/names.hpp"
#include "engine/cloud/box/backend.hpp"
#include "engine/cloud/cloudinary/backend.hpp"
#include "engine/cloud/dosya/backend.hpp"
#include "engine/cloud/drime/backend.hpp"
#include "engine/cloud/dropbox/backend.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/fichier/backend.hpp"
#include "engine/cloud/filefabric/backend.hpp"
#include "engine/cloud/filen/backend.hpp"
#include "engine/cloud/filescom/backend.hpp"
#include "engine/cloud/gcs/names.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/googlephotos/tree.hpp"
#include "engine/cloud/hdfs/backend.hpp"
#include "engine/cloud/hidrive/backend.hpp"
#include "engine/cloud/huaweidrive/backend.hpp"
#include "engine/cloud/icloud/items.hpp"
#include "engine/cloud/imagekit/backend.hpp"
#include "engine/cloud/internetarchive/items.hpp"
#include "engine/cloud/internxt/backend.hpp"
#include "engine/cloud/jottacloud/backend.hpp"
#include "engine/cloud/koofr/backend.hpp"
#include "engine/cloud/linkbox/backend.hpp"
#include "engine/cloud/list_items.hpp"
#include "engine/cloud/mailru/backend.hpp"
#include "engine/cloud/netstorage/netstorage.hpp"
#include "engine/cloud/object_mtime.hpp"
#include "engine/cloud/onedrive/items.hpp"
#include "engine/cloud/opendrive/backend.hpp"
#include "engine/cloud/pcloud/backend.hpp"
#include "engine/cloud/pikpak/backend.hpp"
#include "engine/cloud/pixeldrain/backend.hpp"
#include "engine/cloud/premiumize/backend.hpp"
#include "engine/cloud/protondrive/links.hpp"
#include "engine/cloud/putio/backend.hpp"
#include "engine/cloud/quatrix/backend.hpp"
#include "engine/cloud/s3/s3.hpp"
#include "engine/cloud/seafile/backend.hpp"
#include "engine/cloud/shade/backend.hpp"
#include "engine/cloud/sharefile/backend.hpp"
#include "engine/cloud/sia/backend.hpp"
#include "engine/cloud/sugarsync/backend.hpp"
#include "engine/cloud/swift/swift.hpp"
#include "engine/cloud/timestamps.hpp"
#include "engine/cloud/webdav/multistatus.hpp"
#include "engine/cloud/yandex/backend.hpp"
#include "engine/cloud/zoho/backend.hpp"

namespace quillon::engine::cloud {
namespace {

using nlohmann::json;
using Time = std::optional<core::FileTime>;

// One UTC date and time in calendar fields, with methods that write it in the forms the readers
// below expect. `held` is the expected answer, set by hand in each row: true when the moment fits
// a signed 64-bit count of nanoseconds since 1970 and so does the whole second it falls in. A new
// row has to state it correctly, since nothing here works it out.
struct Moment {
  int year;
  unsigned month, day, hour, minute, second;
  bool held;

  // The sum stays in whole seconds, where the years 1011 and 9999 still fit. Turning it into
  // core::FileTime is only valid for a held moment, so the tests check `held` before they do that;
  // for the others the nanosecond count would overflow.
  std::chrono::sys_seconds instant() const {
    return std::chrono::sys_days(std::chrono::year(year) / month / day) + std::chrono::hours(hour) +
           std::chrono::minutes(minute) + std::chrono::seconds(second);
  }
  // Negative before 1970: 1969-12-31 23:59:59 gives -1, and 1677-09-21 00:12:44 gives -9223372036.
  std::int64_t seconds() const { return instant().time_since_epoch().count(); }
  // No overflow for these rows: the largest, 9999-12-31 23:59:59, is 253402300799 seconds, and a
  // thousand times that is still far inside 64 bits.
  std::int64_t millis() const { return seconds() * 1000; }
  // "2024-05-01T12:34:56" and the like, with `between` between date and time.
  std::string civil(char between = 'T') const {
    // Zero padding keeps a four-digit year's text at fixed positions: the date is characters 0 to
    // 9, the separator is 10 and the time starts at 11. The Jottacloud rows cut the text at those
    // places, so a moment with a five-digit year would break them.
    return fmt::format("{:04}-{:02}-{:02}{}{:02}:{:02}:{:02}", year, month, day, between, hour,
                       minute, second);
  }
  std::string rfc3339() const { return civil() + "Z"; }
  std::string rfc2822() const {
    static constexpr const char* kMonths[] = {"Jan", "Feb", "Mar", "Apr", "May", "Jun",
                                              "Jul", "Aug", "Sep", "Oct", "Nov", "Dec"};
    // The weekday, which the format makes optional, is left out. Month names come from the table
    // above rather than from a locale, and `month` has to be 1 to 12 because it indexes that table
    // directly.
    return fmt::format("{:02} {} {:04} {:02}:{:02}:{:02} GMT", day, kMonths[month - 1], year, hour,
                       minute, second);
  }
};

// The rows stand in pairs around both limits. The time type ends at 9223372036.854775807 seconds,
// so 23:47:16 fits and 23:47:17 does not. At the other end it starts at -9223372036.854775808, so
// 00:12:44 (-9223372036) fits and 00:12:43 (-9223372037) does not. The row of 1969 is -1 second,
// which shows up a reader that takes negative counts for errors or rounds towards zero.
const Moment kMoments[] = {
    {1011, 6, 15, 10, 20, 30, false},  {1600, 1, 1, 0, 0, 0, false},
    {9999, 12, 31, 23, 59, 59, false}, {1677, 9, 21, 0, 12, 43, false},
    {1677, 9, 21, 0, 12, 44, true},    {1678, 1, 1, 0, 0, 0, true},
    {1969, 12, 31, 23, 59, 59, true},  {2024, 5, 1, 12, 34, 56, true},
    {2262, 4, 11, 23, 47, 16, true},   {2262, 4, 11, 23, 47, 17, false},
};

// One way a service's time gets into the program. `read` writes the moment in that service's form,
// runs the real parser on it and returns the time found, or nothing. `name` appears in failure
// messages only. Rows that leave out the third value are expected to read moments before 1970 as
// well.
struct Reader {
  const char* name;
  std::function<Time(const Moment&)> read;
  // The service's form has no times before 1970 (an unsigned count, or 0 for "none").
  bool from_1970 = false;
};

// An entry that was not read and an entry without a time both come back as no time. For a moment
// that is not held either one satisfies the test; the held moments are what prove that the entry
// itself is read.
Time entry_time(const std::optional<DirEntry>& entry) { return entry ? entry->mtime : Time(); }
// The same for item types that keep their time in `modified`. The item type is deduced from a
// std::optional, so a caller holding a plain item has to wrap it first, as the Shade row does.
template <class Item>
Time item_time(const std::optional<Item>& item) {
  return item ? item->modified : Time();
}
// For parsers that take one XML node instead of a whole reply. The text is parsed, the root's
// first child called `element` is handed to `read`, and the time is returned by value. A node is
// only a handle into `doc`, so `read` must not let one outlive this call.
Time xml_listing_time(std::string_view text, const char* element,
                      const std::function<Time(const pugi::xml_node&)>& read) {
  pugi::xml_document doc;
  // pugixml's load_string wants a terminated string, which a string_view does not promise, hence
  // the std::string. It parses its own copy of the text, so the temporary may go away at the end
  // of this line.
  if (!doc.load_string(std::string(text).c_str())) return std::nullopt;
  return read(doc.document_element().child(element));
}

// The table is built on the first call and shared afterwards, so the reference stays valid for the
// whole run. Each row gives its parser a small reply with the time in the field under test. Where
// a row checks for exactly one item, a dropped or doubled item becomes no time and fails on the
// held moments.
const std::vector<Reader>& readers() {
  static const std::vector<Reader> table = {
      {"RFC 3339", [](const Moment& m) { return parse_cloud_timestamp(m.rfc3339()); }},
      {"RFC 3339 with offset",
       [](const Moment& m) {
         // The same instant written an hour and a half east of UTC.
         const auto east = m.instant() + std::chrono::minutes(90);
         // floor, not a cast: before 1970 a cast would round towards zero, to the following day,
         // and leave a negative time of day. Traced through, 2024-05-01 12:34:56 becomes
         // 14:04:56.5+01:30, and 1969-12-31 23:59:59 becomes 1970-01-01 01:29:59.5+01:30, so the
         // date moves as well.
         const auto day = std::chrono::floor<std::chrono::days>(east);
         const std::chrono::year_month_day date{day};
         const std::chrono::hh_mm_ss clock{east - day};
         // The half second matters at the lower limit: 1677-09-21 00:12:43.5 would fit in
         // nanoseconds, but its whole second would not, so no time is expected. The last moment of
         // 9999 moves into the year 10000 here, which gives the parser five year digits.
         return parse_rfc3339(fmt::format(
             "{:04}-{:02}-{:02}T{:02}:{:02}:{:02}.5+01:30", static_cast<int>(date.year()),
             static_cast<unsigned>(date.month()), static_cast<unsigned>(date.day()),
             clock.hours().count(), clock.minutes().count(), clock.seconds().count()));
       }},
      {"RFC 2822", [](const Moment& m) { return parse_cloud_timestamp(m.rfc2822()); }},
      {"mtime metadata",
       [](const Moment& m) { return cloud_parse_mtime(fmt::format("{}.000000000", m.seconds())); }},
      {"Swift mtime header",
       [](const Moment& m) { return swift::swift_parse_mtime(fmt::format("{}.25", m.seconds())); },
       true},
      {"Swift listing",
       [](const Moment& m) { return swift::swift_listing_time(m.civil() + ".123456"); }},
      {"Proton attributes",
       [](const Moment& m) {
         // The offset is written +0000, without the colon RFC 3339 asks for.
         return protondrive::proton_file_details_from(
                    json{{"Common", {{"ModificationTime", m.civil() + "+0000"}}}})
             .modified;
       }},
      {"Jottacloud",
       [](const Moment& m) {
         // This form has a hyphen before the T, as in "2024-05-01-T12:34:56Z", so the text is put
         // together from the date and time halves of civil().
         return jottacloud::jottacloud_parse_time(
             fmt::format("{}-T{}Z", m.civil().substr(0, 10), m.civil().substr(11)));
       }},
      {"Jottacloud listing",
       [](const Moment& m) {
         const std::string text = fmt::format(
             "<folder><files><file name=\"f\"><currentRevision><state>COMPLETED</state>"
             "<modified>{}-T{}Z</modified></currentRevision></file></files></folder>",
             m.civil().substr(0, 10), m.civil().substr(11));
         pugi::xml_document doc;
         if (!doc.load_string(text.c_str())) return Time();
         const auto entries = jottacloud::jottacloud_parse_listing(doc.document_element());
         return entries.empty() ? Time() : entries.front().mtime;
       }},
      {"File Fabric",
       [](const Moment& m) {
         // The inner braces make "filelist" an array holding one object. With one pair fewer,
         // nlohmann::json would take the name and value pairs for a single object. The other JSON
         // replies in this table that hold a list of items are nested the same way.
         std::string reply =
             json{{"filelist", {{{"fi_name", "f"}, {"fi_type", 0}, {"fi_modified", m.civil(' ')}}}}}
                 .dump();
         auto page = filefabric::filefabric_read_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"put.io",
       [](const Moment& m) {
         std::string reply =
             json{{"files",
                   {{{"id", 7}, {"name", "f"}, {"file_type", "TEXT"}, {"updated_at", m.civil()}}}}}
                 .dump();
         auto page = putio::putio_read_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"B2 listing",
       [](const Moment& m) {
         return entry_time(b2::b2_read_file_info(
             json{{"fileName", "d/f"}, {"action", "upload"}, {"uploadTimestamp", m.millis()}},
             "d/"));
       }},
      {"B2 file info",
       [](const Moment& m) {
         // No uploadTimestamp is given here, so a time in the result can only come from the
         // fileInfo text. The row before it does the reverse, and each source is tested by itself.
         return entry_time(b2::b2_read_file_info(
             json{{"fileName", "d/f"},
                  {"action", "upload"},
                  {"fileInfo", {{"src_last_modified_millis", std::to_string(m.millis())}}}},
             "d/"));
       }},
      {"B2 header", [](const Moment& m) { return b2::b2_header_time(std::to_string(m.millis())); },
       true},
      {"GCS metadata",
       [](const Moment& m) {
         // The metadata form is a count of seconds in a string. "updated" is absent, so it cannot
         // stand in when this value is refused; the next row tests "updated" alone.
         return gcs::gcs_read_mtime(
             json{{"metadata", {{"goog-reserved-file-mtime", std::to_string(m.seconds())}}}});
       }},
      {"GCS updated",
       [](const Moment& m) {
         return gcs::gcs_read_mtime(json{{"updated", m.rfc3339()}});
       }},
      {"Seafile",
       [](const Moment& m) {
         return seafile::seafile_mtime(json{{"mtime", m.seconds()}});
       }},
      {"Filen",
       [](const Moment& m) {
         // A fixed `now`, 2023-11-14 22:13:20 UTC, keeps the result independent of the day the
         // test runs. The held moments lie on both sides of it, and each is expected back
         // unchanged.
         const auto now =
             std::chrono::system_clock::time_point(std::chrono::seconds(1'700'000'000));
         return filen::filen_time_from_number(m.millis(), now);
       }},
      {"Quatrix",
       [](const Moment& m) {
         // The count goes in as a floating-point number. Whole seconds of this size are far below
         // 2^53, so the double holds them exactly and the comparison can still be exact.
         return entry_time(quatrix::quatrix_read_entry(
             json{{"name", "f"}, {"type", "F"}, {"modified", static_cast<double>(m.seconds())}},
             false));
       }},
      {"Koofr",
       [](const Moment& m) {
         return entry_time(koofr::koofr_read_item(
             json{{"name", "f"}, {"type", "file"}, {"modified", m.millis()}}));
       }},
      {"NetStorage",
       [](const Moment& m) {
         const auto entries = netstorage::netstorage_parse_dir(fmt::format(
             "<stat directory=\"/1\"><file type=\"file\" name=\"f\" mtime=\"{}\"/></stat>",
             m.seconds()));
         return entries && !entries->empty() ? entries->front().mtime : Time();
       }},
      {"HiDrive",
       [](const Moment& m) {
         return entry_time(hidrive::hidrive_read_item(
             json{{"type", "file"}, {"name", "f"}, {"mtime", m.seconds()}}));
       }},
      {"Zoho",
       [](const Moment& m) {
         std::string reply =
             json{{"data",
                   {{{"id", "1"},
                     {"attributes",
                      {{"name", "f"}, {"modified_time_in_millisecond", m.millis()}}}}}}}
                 .dump();
         auto page = zoho::zoho_read_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"HDFS",
       [](const Moment& m) {
         return entry_time(hdfs::hdfs_parse_file_status(
             json{{"pathSuffix", "f"}, {"type", "FILE"}, {"modificationTime", m.millis()}}));
       }},
      {"Mail.ru",
       [](const Moment& m) {
         return entry_time(mailru::mailru_read_item(
             json{{"name", "f"}, {"kind", "file"}, {"mtime", m.seconds()}}));
       },
       true},
      {"Linkbox",
       [](const Moment& m) {
         std::string reply =
             json{{"status", 1},
                  {"data", {{"list", {{{"name", "f"}, {"type", "file"}, {"ctime", m.seconds()}}}}}}}
                 .dump();
         auto page = linkbox::linkbox_read_list_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"premiumize.me",
       [](const Moment& m) {
         std::string reply =
             json{{"content",
                   {{{"type", "file"}, {"id", "1"}, {"name", "f"}, {"created_at", m.seconds()}}}}}
                 .dump();
         auto listing = premiumize::premiumize_read_listing(reply);
         return listing && listing->items.size() == 1 ? listing->items.front().modified
                                                      : std::nullopt;
       }},
      {"OpenDrive",
       [](const Moment& m) {
         std::string reply =
             json{{"Files", {{{"FileId", "1"}, {"Name", "f"}, {"DateModified", m.seconds()}}}}}
                 .dump();
         const auto items = opendrive::opendrive_read_listing(reply);
         return !items || items->empty() ? Time() : items->front().modified;
       }},
      {"dosya",
       [](const Moment& m) {
         std::string text =
             json{{"ok", true}, {"files", {{{"name", "f"}, {"updated_at", m.seconds()}}}}}.dump();
         const auto page = dosya::dosya_read_page(200, text, false);
         return page && page->files.size() == 1 ? page->files.front().time : std::nullopt;
       }},
      {"Shade",
       [](const Moment& m) {
         std::string text =
             json::array({{{"path", "/f"}, {"type", "file"}, {"mtime", m.millis()}}}).dump();
         const auto listing = shade::shade_read_listing(text, "");
         // The item is wrapped in an optional so that item_time can deduce its type; an empty
         // listing becomes an empty optional and so no time.
         return item_time(listing->items.empty() ? std::nullopt
                                                 : std::optional(listing->items.front()));
       }},
      {"Drime",
       [](const Moment& m) {
         std::string text = json{{"data", {{{"name", "f"}, {"updated_at", m.rfc3339()}}}}}.dump();
         return item_time(drime::drime_read_item(drime::drime_read_page(text)->entries.at(0)));
       }},
      {"ShareFile",
       [](const Moment& m) {
         std::string reply = json{{"value",
                                   {{{"odata.type", "ShareFile.Api.Models.File"},
                                     {"Id", "1"},
                                     {"Name", "f"},
                                     {"ClientModifiedDate", m.rfc3339()}}}}}
                                 .dump();
         auto items = sharefile::sharefile_read_items(reply);
         return items && items->size() == 1 ? items->front().modified : std::nullopt;
       }},
      {"Huawei Drive",
       [](const Moment& m) {
         std::string reply =
             json{{"files", {{{"fileName", "f"}, {"editedTime", m.rfc3339()}}}}}.dump();
         auto page = huaweidrive::huawei_read_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"OneDrive",
       [](const Moment& m) {
         const auto item =
             onedrive::onedrive_read_item(json{{"name", "f"},
                                               {"id", "1"},
                                               {"file", json::object()},
                                               {"lastModifiedDateTime", m.rfc3339()}});
         return item ? item->item.modified : Time();
       }},
      {"Google Drive",
       [](const Moment& m) {
         const auto item = googledrive::drive_read_item(json{{"id", "1"},
                                                             {"name", "f"},
                                                             {"mimeType", "text/plain"},
                                                             {"modifiedTime", m.rfc3339()}},
                                                        {}, {});
         return item ? item->modified : Time();
       }},
      {"Google Photos",
       [](const Moment& m) {
         return googlephotos::photos_creation_time(
             json{{"mediaMetadata", {{"creationTime", m.rfc3339()}}}});
       }},
      {"Pixeldrain",
       [](const Moment& m) {
         return entry_time(pixeldrain::pixeldrain_read_file(
             json{{"name", "f"}, {"type", "file"}, {"modified", m.rfc3339()}}));
       }},
      {"Yandex",
       [](const Moment& m) {
         return entry_time(yandex::yandex_read_resource(
             json{{"name", "f"}, {"type", "file"}, {"modified", m.rfc3339()}}));
       }},
      {"PikPak",
       [](const Moment& m) {
         return item_time(pikpak::pikpak_parse_item(json{
             {"id", "1"}, {"name", "f"}, {"kind", "drive#file"}, {"modified_time", m.rfc3339()}}));
       }},
      {"Box",
       [](const Moment& m) {
         std::string reply =
             json{{"entries",
                   {{{"type", "file"}, {"id", "1"}, {"name", "f"}, {"modified_at", m.rfc3339()}}}}}
                 .dump();
         auto page = box::box_read_page(reply);
         return page && page->items.size() == 1 ? page->items.front().modified : std::nullopt;
       }},
      {"iCloud",
       [](const Moment& m) {
         const auto item = icloud::icloud_parse_item(json{{"drivewsid", "FILE::com.apple::1"},
                                                          {"name", "f"},
                                                          {"type", "FILE"},
                                                          {"dateModified", m.rfc3339()}});
         return item ? item->date_modified : Time();
       }},
      {"Internxt",
       [](const Moment& m) {
         return item_time(
             internxt::internxt_read_item(json{{"uuid", "0f8fad5b-d9cb-469f-a165-70867728950e"},
                                               {"plainName", "f"},
                                               {"modificationTime", m.rfc3339()}},
                                          false));
       }},
      {"Sia",
       [](const Moment& m) {
         return entry_time(
             sia::sia_object_to_entry(json{{"key", "/a/f"}, {"modTime", m.rfc3339()}}, "/a/"));
       }},
      {"Dropbox",
       [](const Moment& m) {
         std::string reply = json{{"entries",
                                   {{{".tag", "file"},
                                     {"name", "f"},
                                     {"id", "id:1"},
                                     {"client_modified", m.rfc3339()}}}}}
                                 .dump();
         auto page = dropbox::dropbox_read_page(reply);
         return page && page->entries.size() == 1 ? page->entries.front().mtime : std::nullopt;
       }},
      {"Files.com",
       [](const Moment& m) {
         std::string reply =
             json::array({{{"display_name", "f"}, {"type", "file"}, {"mtime", m.rfc3339()}}})
                 .dump();
         auto page = filescom::filescom_read_page(reply);
         return page && page->entries.size() == 1 ? page->entries.front().mtime : std::nullopt;
       }},
      {"1Fichier", [](const Moment& m) { return fichier::fichier_time(json(m.civil(' '))); }},
      {"Internet Archive",
       [](const Moment& m) {
         return internetarchive::archive_file_time(json{{"mtime", std::to_string(m.seconds())}});
       }},
      {"pCloud",
       [](const Moment& m) {
         return entry_time(pcloud::pcloud_parse_item(
             json{{"name", "f"}, {"isfolder", false}, {"fileid", 1}, {"modified", m.rfc2822()}}));
       }},
      {"SugarSync",
       [](const Moment& m) {
         // sugarsync_read_item takes the node of one file, so xml_listing_time finds that node
         // under the root first.
         return xml_listing_time(
             fmt::format("<files><file><displayName>f</displayName><ref>https://h/f</ref>"
                         "<lastModified>{}</lastModified></file></files>",
                         m.rfc3339()),
             "file", [](const pugi::xml_node& node) {
               return item_time(sugarsync::sugarsync_read_item(node));
             });
       }},
      {"WebDAV",
       [](const Moment& m) {
         const auto items = webdav::webdav_parse_multistatus(
             fmt::format("<d:multistatus xmlns:d=\"DAV:\"><d:response><d:href>/f</d:href>"
                         "<d:propstat><d:prop><d:getlastmodified>{}</d:getlastmodified></d:prop>"
                         "<d:status>HTTP/1.1 200 OK</d:status></d:propstat></d:response>"
                         "</d:multistatus>",
                         m.rfc2822()),
             "https://h/");
         return items && !items->empty() ? items->front().modified : Time();
       }},
      {"S3 listing",
       [](const Moment& m) {
         const auto page = s3::s3_parse_list_page(
             fmt::format("<ListBucketResult><Contents><Key>f</Key><Size>1</Size>"
                         "<LastModified>{}</LastModified></Contents></ListBucketResult>",
                         m.rfc3339()),
             false);
         return page && !page->objects.empty() ? page->objects.front().modified : Time();
       }},
  };
  return table;
}

// Runs each reader over each moment. Where no time is expected, the failure message prints the
// seconds that were read instead, which makes a wrapped or cut date easy to recognise.
TEST(ServiceTimes, DatesTheTimeTypeCannotHoldAreNoTimes) {
  for (const auto& reader : readers()) {
    for (const auto& moment : kMoments) {
      // A reader with `from_1970` has to give no time for the held moments before 1970 too:
      // 1677-09-21 00:12:44, 1678 and 1969. Second 0 itself would still count as held.
      const bool held = moment.held && (!reader.from_1970 || moment.seconds() >= 0);
      const Time got = reader.read(moment);
      if (!held) {
        EXPECT_FALSE(got.has_value()) << reader.name << ": " << moment.rfc3339() << " read as "
                                      << (got ? cloud_epoch_seconds_text(*got) : "");
        continue;
      }
      // An ASSERT, because the next check dereferences `got`. It ends the whole test at the first
      // missing time, so later readers are not reported in that run.
      ASSERT_TRUE(got.has_value()) << reader.name << ": " << moment.rfc3339();
      // Fractions some forms carry are not this table's matter: the whole second is.
      EXPECT_EQ(std::chrono::floor<std::chrono::seconds>(*got), moment.instant())
          << reader.name << ": " << moment.rfc3339();
    }
  }
}

// The listing every service's items become: a time the reader gave stays that time to the second.
TEST(ServiceTimes, ListingsKeepTheWholeSecondOfEveryHeldTime) {
  for (const auto& moment : kMoments) {
    CloudListItem item;
    item.name = "f";
    item.modified = parse_cloud_timestamp(moment.civil() + ".5Z");
    const auto entries = cloud_items_to_entries({item});
    // Checked before `held`: an item whose date cannot be kept still has to be listed, only
    // without a time.
    ASSERT_EQ(entries.size(), 1u);
    if (!moment.held) {
      EXPECT_FALSE(entries.front().mtime) << moment.rfc3339();
      continue;
    }
    // The half second is expected to be gone, rounded down: -0.5 seconds becomes -1, not 0.
    EXPECT_EQ(entries.front().mtime, core::FileTime(moment.instant())) << moment.rfc3339();
  }
}

// The media libraries' entries: a time with a fraction of a second, before 1970 too, is kept as
// the second it falls in.
TEST(ServiceTimes, MediaLibraryEntriesKeepTheSecondATimeFallsIn) {
  for (const auto& moment : kMoments) {
    const std::string text = moment.civil() + ".5Z";
    const std::pair<const char*, DirEntry> entries[] = {
        {"Cloudinary",
         cloudinary::cloudinary_asset_entry(json{{"public_id", "f"}, {"created_at", text}})},
        {"ImageKit",
         imagekit::imagekit_object_entry(json{{"name", "f"}, {"updatedAt", text}}, false)
             .value_or(DirEntry{})},
    };
    for (const auto& [name, entry] : entries) {
      if (!moment.held) {
        EXPECT_FALSE(entry.mtime) << name << ": " << text;
        continue;
      }
      EXPECT_EQ(entry.mtime, core::FileTime(moment.instant())) << name << ": " << text;
      // The entry also has to say that its time is good to the second only, in line with the
      // fraction having been dropped.
      EXPECT_EQ(entry.mtime_precision, kTimePrecisionSecond) << name;
    }
  }
}

TEST(ServiceTimes, CountsAndCalendarDatesAtTheEdges) {
  using namespace std::chrono;
  const auto last = core::FileTime(core::FileTime::duration::max());
  // The last second is held to its last nanosecond; the first second before the earliest
  // whole one is not, since it could not be rounded down to its second.
  EXPECT_EQ(cloud_time_from_epoch(seconds(9'223'372'036), nanoseconds(854'775'807)), last);
  // One nanosecond past the largest count.
  EXPECT_FALSE(cloud_time_from_epoch(seconds(9'223'372'036), nanoseconds(854'775'808)));
  EXPECT_TRUE(cloud_time_from_epoch(seconds(-9'223'372'036)));
  // This is -9223372036.000000001 seconds, which the type could hold, but rounding it down needs
  // -9223372037, which it could not.
  EXPECT_FALSE(cloud_time_from_epoch(seconds(-9'223'372'037), nanoseconds(999'999'999)));
  // The second argument is a fraction on top of the seconds: from 0 up to, but not including, one
  // second. A full second or a negative fraction gives no time instead of being carried over.
  EXPECT_FALSE(cloud_time_from_epoch(seconds(0), seconds(1)));
  EXPECT_FALSE(cloud_time_from_epoch(seconds(0), nanoseconds(-1)));
  // Since the fraction may not be negative, -1 ms corresponds to second -1 plus 999 ms, and the
  // result must still be exactly -1 ms.
  EXPECT_EQ(cloud_time_from_epoch_millis(-1), core::FileTime(milliseconds(-1)));
  // One millisecond below the earliest whole second, so it falls in second -9223372037 and is
  // refused for the same reason as above.
  EXPECT_FALSE(cloud_time_from_epoch_millis(-9'223'372'036'001));
  EXPECT_FALSE(cloud_time_from_epoch_micros(INT64_MIN));
  EXPECT_FALSE(cloud_time_from_epoch_seconds(INT64_MAX));
  // Dates that do not exist, years std::chrono::year cannot hold, offsets beyond a day.
  EXPECT_FALSE(cloud_time_from_civil({.year = 2023, .month = 2, .day = 29}));
  EXPECT_FALSE(cloud_time_from_civil({.year = 2024, .month = 1, .day = 1, .hour = 24}));
  EXPECT_FALSE(cloud_time_from_civil({.year = 67'000, .month = 1, .day = 1}));
  // 1440 minutes is exactly 24 hours, so a full day is already too much.
  EXPECT_FALSE(cloud_time_from_civil({.year = 2024, .month = 1, .day = 1, .offset_minutes = 1440}));
  // Second 60 is accepted as a leap second and runs over into the next minute, here into the first
  // second of 2017.
  EXPECT_EQ(cloud_time_from_civil(
                {.year = 2016, .month = 12, .day = 31, .hour = 23, .minute = 59, .second = 60}),
            core::FileTime(sys_days(year(2017) / 1 / 1)));
}

// The mtime metadata the object stores keep reads back to the nanosecond that was written, up
// to the last one the time type holds (a double's rounding took that one out of range).
TEST(ServiceTimes, MtimeMetadataReadsBackToTheNanosecond) {
  using namespace std::chrono;
  const core::FileTime times[] = {
      core::FileTime(core::FileTime::duration::max()),
      core::FileTime(seconds(1'700'000'000) + nanoseconds(123'456'789)),
      core::FileTime(seconds(0)),
  };
  // The text has to carry all nine decimals. Near 9.2 billion seconds, neighbouring doubles are
  // about two microseconds apart, so going through one would lose the last digits.
  for (const auto time : times) EXPECT_EQ(cloud_parse_mtime(cloud_mtime_text(time)), time);
  // The minus sign covers the fraction too: the result is -1.5 seconds, not -1 plus 0.5.
  EXPECT_EQ(cloud_parse_mtime("-1.5"), core::FileTime(milliseconds(-1500)));
  // Digits after the ninth are cut, not rounded; rounding would give 345679000 nanoseconds.
  EXPECT_EQ(cloud_parse_mtime("12.3456789999"),
            core::FileTime(seconds(12) + nanoseconds(345'678'999)));
  // One nanosecond more than the largest time in the table above, so it reads as no time.
  EXPECT_FALSE(cloud_parse_mtime("9223372036.854775808"));
  // A count written with an exponent is read as well.
  EXPECT_EQ(cloud_parse_mtime("1.7e9"), core::FileTime(seconds(1'700'000'000)));
}

}  // namespace
}  // namespace quillon::engine::cloud
