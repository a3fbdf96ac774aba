// The pure functions of the Google Drive backend: names shown as path segments and back, names and
// ids quoted in queries (the hostile-name table), the export formats of Google documents, the
// content types of uploads, the site's settings, the OAuth client, listed items, error bodies,
// the range a resumable session confirms, the rate-limit waits and the modification times sent.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "engine/cloud/googledrive/names.hpp"
#include "engine/cloud/googledrive/replies.hpp"
#include "engine/cloud/googledrive/settings.hpp"

namespace quillon::engine::cloud::googledrive {
namespace {

using nlohmann::json;

// The type a Google document offers here for its export, and also the one an upload ending in
// .docx must be sent with, so the choice of exports, the typing of uploads and the reading of
// listed items are held to one text.
constexpr const char* kDocx =
    "application/vnd.openxmlformats-officedocument.wordprocessingml.document";
constexpr const char* kXlsx = "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet";

TEST(DriveNames, EveryNameIsShownAsOnePathSegmentAndReadBack) {
  // Each pair is checked in both directions. A slash turns into the three bytes of U+FF0F, and a
  // name that is wholly "." or ".." has its dots turned into U+FF0E; "..." and the dots of "../x"
  // stay. The literal "a/b" is split after \x8F because a hex escape takes in the hex digits that
  // follow it, so "\x8Fb" would be read as one escape.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"report.pdf", "report.pdf"},
      {"a/b",
       "a\xEF\xBC\x8F"
       "b"},
      {"/lead/",
       "\xEF\xBC\x8F"
       "lead\xEF\xBC\x8F"},
      {"..", "\xEF\xBC\x8E\xEF\xBC\x8E"},
      {".", "\xEF\xBC\x8E"},
      {"...", "..."},
      {"../x",
       "..\xEF\xBC\x8F"
       "x"},
  };
  for (const auto& [name, shown] : cases) {
    EXPECT_EQ(drive_display_name(name), shown) << name;
    EXPECT_EQ(drive_decode_name(shown), name) << name;
  }
  // A full stop in a longer name is the name's own.
  EXPECT_EQ(drive_decode_name("x\xEF\xBC\x8E"), "x\xEF\xBC\x8E");
}

TEST(DriveNames, QueriesEscapeBackslashesAndQuotes) {
  // A backslash is doubled and a quote gets a backslash before it, so the text can't end the
  // quoted value early: ' or name='x stays one name. The two rules must not be run one after the
  // other with quotes first, or the backslash just added would be doubled and the quote would end
  // the value after all.
  const std::vector<std::pair<std::string, std::string>> hostile = {
      {"plain", "name='plain'"},
      {"O'Brien", R"(name='O\'Brien')"},
      {R"(back\slash)", R"(name='back\\slash')"},
      {R"(\')", R"(name='\\\'')"},
      {R"(' or name='x)", R"(name='\' or name=\'x')"},
      {"", "name=''"},
  };
  for (const auto& [name, clause] : hostile) EXPECT_EQ(drive_name_clause(name), clause) << name;
  // Quoting alone adds no outer quotes; the name clause above is what puts them round the result.
  EXPECT_EQ(drive_quote(R"(id'\)"), R"(id\'\\)");
}

TEST(DriveNames, TheFirstPreferredFormatADocumentOffersIsChosen) {
  // Every row of the table is chosen when it is the one offered and the one preferred.
  for (const DriveExportType& row : kDriveExportTypes) {
    // With one format offered and one extension preferred, a result can come from this row alone,
    // so a row that can't be matched shows up under its own extension.
    const DriveExportFormats formats = {
        {"application/vnd.google-apps.x", {std::string(row.mime_type)}}};
    const auto chosen =
        drive_choose_export("application/vnd.google-apps.x", formats, {std::string(row.extension)});
    ASSERT_TRUE(chosen) << row.extension;
    EXPECT_EQ(*chosen, (DriveExport{std::string(row.mime_type), std::string(row.extension)}));
  }
  // The pdf entry carries a parameter after its type. It must still match the table, and the
  // chosen export names the bare application/pdf.
  const DriveExportFormats formats = {
      {"sheet", {"text/csv", "application/pdf; charset=x", kXlsx}},
      {"empty", {}},
  };
  // An empty `chosen` means the document has no export at all, whether nothing is preferred,
  // nothing preferred is offered, or the type is not among the formats.
  struct Case {
    std::string type;
    std::vector<std::string> preferred;
    std::optional<DriveExport> chosen;
  };
  const std::vector<Case> cases = {
      // The setting's order decides, not the service's.
      {"sheet", {"pdf", "xlsx"}, DriveExport{"application/pdf", "pdf"}},
      {"sheet", {"xlsx", "pdf"}, DriveExport{kXlsx, "xlsx"}},
      // Extensions not in the table are passed over; rows match without regard to case.
      {"sheet", {"nope", "CSV"}, DriveExport{"text/csv", "CSV"}},
      {"sheet", {"docx", "odt"}, std::nullopt},
      {"sheet", {}, std::nullopt},
      {"empty", {"pdf"}, std::nullopt},
      {"unlisted", {"pdf"}, std::nullopt},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(drive_choose_export(c.type, formats, c.preferred), c.chosen) << c.type;
  }
}

TEST(DriveNames, UploadsAreTypedByTheirExtension) {
  // The text after the last dot decides, without regard to case: data.tar.json is typed as json.
  // No dot, nothing after the dot and an unknown extension all fall back to
  // application/octet-stream, while ".md" counts as an extension although nothing stands before
  // it.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"Letter.DOCX", kDocx},
      {"data.tar.json", "application/json"},
      {"photo.jpg", "image/jpeg"},
      {"README", "application/octet-stream"},
      {"ends.", "application/octet-stream"},
      {"a.unknown", "application/octet-stream"},
      {".md", "text/markdown"},
  };
  for (const auto& [name, type] : cases) EXPECT_EQ(drive_content_type(name), type) << name;
}

TEST(DriveSettings, SettingsMeanWhatTheSiteEditorSays) {
  // Spaces round a flag are dropped, but its case counts: "yes" switches a setting on, "Yes" and
  // "True" leave it off.
  for (const auto* on : {"1", "true", "yes", " yes "}) EXPECT_TRUE(drive_setting_flag(on)) << on;
  for (const auto* off : {"0", "", "Yes", "True", "on", "no"}) {
    EXPECT_FALSE(drive_setting_flag(off)) << off;
  }
  // The list is cut at the commas, then each piece loses its spaces and leading dot and is put in
  // lower case; pieces with nothing left are dropped. So " .PDF" gives "pdf", and ".." below gives
  // no extension.
  EXPECT_EQ(drive_export_extensions(" , .PDF, , odt"), (std::vector<std::string>{"pdf", "odt"}));
  EXPECT_EQ(drive_export_extensions("docx,xlsx,pptx,svg"),
            (std::vector<std::string>{"docx", "xlsx", "pptx", "svg"}));
  EXPECT_EQ(drive_export_extensions("..,"), std::vector<std::string>{});

  const std::string prefix = "https://www.googleapis.com/auth/";
  EXPECT_EQ(drive_scopes(" drive , ,drive.file ", prefix),
            (std::vector<std::string>{prefix + "drive", prefix + "drive.file"}));
  EXPECT_EQ(drive_scopes("", prefix), std::vector<std::string>{});

  struct Base {
    std::string host;
    std::uint16_t port;
    std::string url;
  };
  // An empty host means the default one over https, and port 0 or 443 is left out of the address.
  // The loopback hosts get http, which is what lets the service tests talk to a local server, and
  // ::1 needs brackets before a port can follow. A scheme written in the host is kept in lower
  // case and its closing slash dropped.
  const std::vector<Base> bases = {
      {"", 0, "https://www.googleapis.com"},
      {"", 443, "https://www.googleapis.com"},
      {"", 8443, "https://www.googleapis.com:8443"},
      {" drive.example ", 0, "https://drive.example"},
      {"localhost", 9000, "http://localhost:9000"},
      {"127.0.0.1", 8080, "http://127.0.0.1:8080"},
      {"::1", 8080, "http://[::1]:8080"},
      {"HTTP://drive.example/", 8080, "http://drive.example:8080"},
  };
  for (const auto& b : bases) {
    EXPECT_EQ(drive_base_url(b.host, b.port, "www.googleapis.com"), b.url) << b.host;
  }
  // Shared with me wins over a root folder id, which wins over a shared drive.
  EXPECT_EQ(drive_root_id(true, "folder", "team"), "");
  EXPECT_EQ(drive_root_id(false, "folder", "team"), "folder");
  EXPECT_EQ(drive_root_id(false, "", "team"), "team");
  // With nothing set the id is "root", the alias Drive itself takes for the top folder of the
  // user's own drive.
  EXPECT_EQ(drive_root_id(false, "", ""), "root");
}

TEST(DriveSettings, TheOAuthClientComesFromTheSite) {
  core::Server site;
  site.protocol = core::kProtocolGoogleDrive;
  core::server_set_extra_setting(site, "client_id", "  my-client  ");
  core::server_set_extra_setting(site, "client_secret", " s3cret ");
  const DriveEndpoints endpoints;
  OAuthClient client = drive_oauth_client(site, endpoints);
  EXPECT_EQ(client.auth_url, "https://accounts.google.com/o/oauth2/auth");
  EXPECT_EQ(client.token_url, "https://oauth2.googleapis.com/token");
  EXPECT_EQ(client.client_id, "my-client");
  EXPECT_EQ(client.client_secret, "s3cret");
  // Without a scope setting the protocol's default "drive" applies.
  EXPECT_EQ(client.scopes, std::vector<std::string>{"https://www.googleapis.com/auth/drive"});
  // Google hands out a refresh token for offline access, and asking for consent again makes it do
  // so on a repeated sign-in too; without one a stored token could not be renewed.
  EXPECT_EQ(client.extra_params, (std::vector<std::pair<std::string, std::string>>{
                                     {"access_type", "offline"}, {"prompt", "consent"}}));
  // A scope that is present but empty means no scopes at all, which differs from an absent one,
  // where the default applies. The text is put straight into the map so that the entry exists.
  site.extra_settings.insert_or_assign("scope", "");  // stored as an empty text
  EXPECT_TRUE(drive_oauth_client(site, endpoints).scopes.empty());
  core::server_set_extra_setting(site, "scope", "drive.readonly, drive.file");
  EXPECT_EQ(drive_oauth_client(site, endpoints).scopes.size(), 2u);
}

TEST(DriveReplies, ListedFilesBecomeItems) {
  const DriveExportFormats formats = {{"application/vnd.google-apps.document", {kDocx}}};
  const std::vector<std::string> preferred = {"docx", "xlsx"};
  auto read = [&](const char* text) {
    return drive_read_item(json::parse(text), formats, preferred);
  };

  // The size comes as text and may carry a plus sign: "+12" is read as 12. For a plain file both
  // ids are the same.
  auto file = read(R"({"id":"f1","name":"a/b.txt","mimeType":"text/plain","size":"+12",
                       "modifiedTime":"2024-05-06T07:08:09.500Z"})");
  ASSERT_TRUE(file);
  EXPECT_EQ(file->id, "f1");
  EXPECT_EQ(file->own_id, "f1");
  EXPECT_EQ(file->display_name,
            "a\xEF\xBC\x8F"
            "b.txt");
  EXPECT_EQ(file->size, 12u);
  EXPECT_FALSE(file->is_dir);
  EXPECT_FALSE(file->export_format);
  EXPECT_EQ(file->modified, core::FileTime(std::chrono::sys_days{std::chrono::year{2024} / 5 / 6} +
                                           std::chrono::hours(7) + std::chrono::minutes(8) +
                                           std::chrono::milliseconds(9500)));

  auto shortcut =
      read(R"({"id":"s1","name":"Link","mimeType":"application/vnd.google-apps.shortcut",
      "shortcutDetails":{"targetId":"t9","targetMimeType":"application/vnd.google-apps.folder"}})");
  ASSERT_TRUE(shortcut);
  // A shortcut acts through its target, so `id` is the target's, while `own_id` stays the
  // shortcut's for what must touch the shortcut itself. Whether it is a folder follows from the
  // target's type; with no target details there is no item.
  EXPECT_EQ(shortcut->id, "t9");
  EXPECT_EQ(shortcut->own_id, "s1");
  EXPECT_TRUE(shortcut->is_dir);
  EXPECT_FALSE(
      read(R"({"id":"s2","name":"Broken","mimeType":"application/vnd.google-apps.shortcut"})"));

  auto document =
      read(R"({"id":"d1","name":"Plan","mimeType":"application/vnd.google-apps.document"})");
  ASSERT_TRUE(document);
  EXPECT_EQ(document->display_name, "Plan.docx");
  EXPECT_EQ(document->export_format, (DriveExport{kDocx, "docx"}));
  EXPECT_FALSE(document->size);
  // The spreadsheet type is missing from the formats, so the document can't be exported and gives
  // no item, even though xlsx is among the preferred extensions.
  EXPECT_FALSE(
      read(R"({"id":"d2","name":"Sheet","mimeType":"application/vnd.google-apps.spreadsheet"})"));

  // Sizes are decimal texts within 64 bits; anything else is no size.
  for (const char* size : {R"("12a")", R"("18446744073709551616")", "12", R"("")", R"("-1")"}) {
    // The raw strings hold their own quotes, so the bare 12 is a JSON number and not a text, and
    // gives no size. 18446744073709551616 is 2 to the power of 64, one more than fits. The item
    // itself is still read.
    auto item = read(fmt::format(R"({{"id":"x","name":"x","size":{}}})", size).c_str());
    ASSERT_TRUE(item);
    EXPECT_FALSE(item->size) << size;
  }
  EXPECT_FALSE(read(R"({"name":"no id"})"));
}

TEST(DriveReplies, ErrorBodiesGiveReasonAndMessage) {
  // The reason in the error list goes before the status, which is used when that list is empty.
  // Without a message the body stands in for it, cut to 300 characters, and the message is passed
  // on untrimmed.
  auto reply = drive_error_reply(
      R"({"error":{"errors":[{"reason":"userRateLimitExceeded"}],"status":"X","message":" Slow down "}})");
  EXPECT_EQ(reply.reason, "userRateLimitExceeded");
  EXPECT_EQ(reply.message, " Slow down ");
  reply = drive_error_reply(R"({"error":{"errors":[],"status":"PERMISSION_DENIED"}})");
  EXPECT_EQ(reply.reason, "PERMISSION_DENIED");
  EXPECT_EQ(reply.message, R"({"error":{"errors":[],"status":"PERMISSION_DENIED"}})");
  reply = drive_error_reply(std::string(400, 'x'));
  EXPECT_EQ(reply.reason, "");
  EXPECT_EQ(reply.message, std::string(300, 'x'));
  EXPECT_TRUE(drive_is_rate_limit_reason("rateLimitExceeded"));
  EXPECT_TRUE(drive_is_rate_limit_reason("userRateLimitExceeded"));
  EXPECT_FALSE(drive_is_rate_limit_reason("insufficientFilePermissions"));
}

TEST(DriveReplies, SessionsConfirmTheirRangeAndWaitsGrow) {
  // A range names the last byte held, so the next offset is one more: 8388607 gives 8388608, and
  // "0-0" gives 1, not 0. An absent or unreadable range confirms nothing, and so does the largest
  // 64-bit number, where adding one would wrap round.
  const std::vector<std::pair<std::optional<std::string>, std::uint64_t>> ranges = {
      {"bytes=0-8388607", 8388608},
      {"bytes=0- +5 ", 6},
      {"bytes=0-0", 1},
      {std::nullopt, 0},
      {"bytes=0-", 0},
      {"garbage", 0},
      {"bytes=0-18446744073709551615", 0},
      {"bytes=0-x1", 0},
  };
  for (const auto& [range, offset] : ranges) {
    EXPECT_EQ(
        drive_confirmed_offset(range ? std::optional<std::string_view>(*range) : std::nullopt),
        offset)
        << range.value_or("(none)");
  }
  // The wait is one second doubled for each earlier attempt, plus the random number's remainder by
  // 1000 in milliseconds. Attempt 4 with 123456 gives 16000 + 456, and 1999 at attempt 1 gives
  // 2000 + 999.
  EXPECT_EQ(drive_rate_limit_wait(0, 0), std::chrono::milliseconds(1000));
  EXPECT_EQ(drive_rate_limit_wait(1, 1999), std::chrono::milliseconds(2999));
  EXPECT_EQ(drive_rate_limit_wait(4, 123456), std::chrono::milliseconds(16456));
}

TEST(DriveReplies, ModificationTimesAreSentWithNineFractionDigits) {
  using namespace std::chrono;
  const core::FileTime time =
      sys_days{year{2024} / 3 / 5} + hours(6) + minutes(7) + seconds(8) + nanoseconds(123456789);
  EXPECT_EQ(drive_time_text(time), "2024-03-05T06:07:08.123456789Z");
  // A time on a whole second still gets all nine digits, as zeros.
  EXPECT_EQ(drive_time_text(core::FileTime(sys_days{year{1999} / 12 / 31})),
            "1999-12-31T00:00:00.000000000Z");
}

}  // namespace
}  // namespace quillon::engine::cloud::googledrive
