#include "engine/cloud/googledrive/names.hpp"

#include "core/ascii.hpp"

namespace quillon::engine::cloud::googledrive {

namespace {

constexpr std::string_view kFullwidthStop = "\xEF\xBC\x8E";     // U+FF0E
constexpr std::string_view kFullwidthSolidus = "\xEF\xBC\x8F";  // U+FF0F

std::string replace_all(std::string_view text, std::string_view from, std::string_view to) {
  std::string out;
  out.reserve(text.size());
  std::size_t pos = 0;
  for (;;) {
    const std::size_t found = text.find(from, pos);
    if (found == std::string_view::npos) break;
    out.append(text.substr(pos, found - pos));
    out.append(to);
    pos = found + from.size();
  }
  out.append(text.substr(pos));
  return out;
}

}  // namespace

const std::array<DriveExportType, 23> kDriveExportTypes = {{
    {"docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
    {"xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
    {"pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
    {"svg", "image/svg+xml"},
    {"pdf", "application/pdf"},
    {"odt", "application/vnd.oasis.opendocument.text"},
    {"ods", "application/vnd.oasis.opendocument.spreadsheet"},
    {"odp", "application/vnd.oasis.opendocument.presentation"},
    {"csv", "text/csv"},
    {"tsv", "text/tab-separated-values"},
    {"txt", "text/plain"},
    {"html", "text/html"},
    {"md", "text/markdown"},
    {"rtf", "application/rtf"},
    {"epub", "application/epub+zip"},
    {"zip", "application/zip"},
    {"jpg", "image/jpeg"},
    {"png", "image/png"},
    {"bmp", "image/bmp"},
    {"wmf", "application/x-msmetafile"},
    {"doc", "application/msword"},
    {"xls", "application/vnd.ms-excel"},
    {"json", "application/json"},
}};

std::string drive_display_name(std::string_view name) {
  if (name == "..") return std::string(kFullwidthStop) + std::string(kFullwidthStop);
  if (name == ".") return std::string(kFullwidthStop);
  return replace_all(name, "/", kFullwidthSolidus);
}

std::string drive_decode_name(std::string_view display) {
  if (display == kFullwidthStop) return ".";
  if (display.size() == 2 * kFullwidthStop.size() && display.starts_with(kFullwidthStop) &&
      display.ends_with(kFullwidthStop)) {
    return "..";
  }
  return replace_all(display, kFullwidthSolidus, "/");
}

std::vector<std::string> drive_names_shown_as(std::string_view display) {
  std::vector<std::string> out = {drive_decode_name(display)};
  if (display == kFullwidthStop ||
      (display.size() == 2 * kFullwidthStop.size() && display.starts_with(kFullwidthStop) &&
       display.ends_with(kFullwidthStop))) {
    out.emplace_back(display);
    return out;
  }
  // The pieces between the U+FF0F: each of these stands for "/" or for itself.
  std::vector<std::string_view> pieces;
  for (std::size_t start = 0;;) {
    const std::size_t at = display.find(kFullwidthSolidus, start);
    pieces.push_back(display.substr(start, at - start));
    if (at == std::string_view::npos) break;
    start = at + kFullwidthSolidus.size();
  }
  const std::size_t slashes = pieces.size() - 1;
  if (slashes == 0) return out;
  constexpr std::size_t kMaxSlashes = 4;
  const std::size_t choices = slashes > kMaxSlashes ? 2 : std::size_t{1} << slashes;
  for (std::size_t choice = 1; choice < choices; ++choice) {
    const std::size_t wide = slashes > kMaxSlashes ? ~std::size_t{0} : choice;
    std::string name(pieces[0]);
    for (std::size_t i = 1; i < pieces.size(); ++i) {
      name += (wide >> (i - 1)) & 1 ? kFullwidthSolidus : std::string_view("/");
      name += pieces[i];
    }
    out.push_back(std::move(name));
  }
  return out;
}

std::string drive_quote(std::string_view text) {
  std::string out;
  out.reserve(text.size() + 2);
  for (const char c : text) {
    if (c == '\\' || c == '\'') out += '\\';
    out += c;
  }
  return out;
}

std::string drive_name_clause(std::string_view name) { return "name='" + drive_quote(name) + "'"; }

std::optional<DriveExport> drive_choose_export(std::string_view document_type,
                                               const DriveExportFormats& formats,
                                               const std::vector<std::string>& preferred) {
  const auto offered = formats.find(document_type);
  if (offered == formats.end()) return std::nullopt;
  for (const std::string& extension : preferred) {
    for (const DriveExportType& row : kDriveExportTypes) {
      if (!core::ascii_iequals(row.extension, extension)) continue;
      for (const std::string& type : offered->second) {
        const std::string_view bare = std::string_view(type).substr(0, type.find(';'));
        if (bare == row.mime_type) return DriveExport{std::string(row.mime_type), extension};
      }
      break;
    }
  }
  return std::nullopt;
}

std::string drive_content_type(std::string_view remote_name) {
  const std::size_t dot = remote_name.rfind('.');
  if (dot == std::string_view::npos) return "application/octet-stream";
  const std::string_view extension = remote_name.substr(dot + 1);
  if (!extension.empty()) {
    for (const DriveExportType& row : kDriveExportTypes) {
      if (core::ascii_iequals(row.extension, extension)) return std::string(row.mime_type);
    }
  }
  return "application/octet-stream";
}

}  // namespace quillon::engine::cloud::googledrive
