#pragma once
// How Google Drive names meet the panes and the Drive query language: names shown so that each
// is a valid path segment (and back), names and ids quoted inside a query, the export formats a
// Google document is shown and downloaded in, and the content type an upload is sent with.
#include <array>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace quillon::engine::cloud::googledrive {

inline constexpr std::string_view kFolderType = "application/vnd.google-apps.folder";
inline constexpr std::string_view kShortcutType = "application/vnd.google-apps.shortcut";
inline constexpr std::string_view kGoogleDocPrefix = "application/vnd.google-apps.";

// The name as the panes show it: ".." as two U+FF0E, "." as one, and otherwise every "/" as
// U+FF0F.
std::string drive_display_name(std::string_view name);
// The Drive name of a shown name: the reverse of drive_display_name.
std::string drive_decode_name(std::string_view display);
// Every Drive name that is shown as `display`, drive_decode_name's first: a name may hold U+FF0F
// or be "．" or "．．" itself, and then it is shown as one with "/" or a dot would be. Past
// four U+FF0F only the names with all of them either way.
std::vector<std::string> drive_names_shown_as(std::string_view display);
// The text quoted for a Drive query: every "\" doubled, then a "\" before every "'".
std::string drive_quote(std::string_view text);
// "name='{quoted}'".
std::string drive_name_clause(std::string_view name);

// One row of the table that ties file extensions to the MIME types of exports and uploads.
struct DriveExportType {
  std::string_view extension;
  std::string_view mime_type;
};
extern const std::array<DriveExportType, 23> kDriveExportTypes;

// The export MIME types the account offers per Google document type (the about reply).
using DriveExportFormats = std::map<std::string, std::vector<std::string>, std::less<>>;

// How a Google document is exported: the MIME type asked for and the extension it is shown with.
struct DriveExport {
  std::string mime_type;
  std::string extension;
  friend bool operator==(const DriveExport&, const DriveExport&) = default;
};

// The export of a document type: the first preferred extension (in the setting's order) whose
// table row names a MIME type the document can be exported to (each offered type compared up to
// its first ";"). None when the type is not offered or nothing matches.
std::optional<DriveExport> drive_choose_export(std::string_view document_type,
                                               const DriveExportFormats& formats,
                                               const std::vector<std::string>& preferred);

// The content type of an upload by the name's extension (the text after its last "."), looked up
// in the table without regard to ASCII case; "application/octet-stream" otherwise.
std::string drive_content_type(std::string_view remote_name);

}  // namespace quillon::engine::cloud::googledrive
