#include "engine/cloud/b2/names.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "core/decimal.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/address_parts.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/http_address.hpp"
#include "engine/cloud/json_records.hpp"
#include "engine/cloud/object_key.hpp"
#include "engine/cloud/reply_items.hpp"
#include "engine/cloud/request.hpp"
#include "engine/cloud/upload_session.hpp"

namespace quillon::engine::cloud::b2 {

namespace {

constexpr std::string_view kStop = "\xEF\xBC\x8E";       // U+FF0E
constexpr std::string_view kBackslash = "\xEF\xBC\xBC";  // U+FF3C
constexpr std::string_view kDelete = "\xE2\x90\xA1";     // U+2421

std::optional<core::FileTime> file_time(const json& file) {
  if (const auto info = file.find("fileInfo"); info != file.end() && info->is_object()) {
    if (auto millis = json_text_member(*info, "src_last_modified_millis")) {
      if (auto value = core::parse_decimal_i64(core::trim_unicode_whitespace(*millis))) {
        if (auto time = cloud_time_from_epoch_millis(*value)) return time;
      }
    }
  }
  const auto uploaded = file.find("uploadTimestamp");
  if (uploaded == file.end() || !uploaded->is_number_integer()) return std::nullopt;
  if (uploaded->is_number_unsigned() &&
      uploaded->get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
    return std::nullopt;
  }
  return cloud_time_from_epoch_millis(uploaded->get<std::int64_t>());
}

}  // namespace

std::string b2_encode_name(std::string_view name) {
  if (name == ".") return std::string(kStop);
  if (name == "..") return std::string(kStop) + std::string(kStop);
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte < 0x20) {
      out += "\xE2\x90";
      out += static_cast<char>(0x80 + byte);
    } else if (byte == 0x7f) {
      out += kDelete;
    } else if (c == '\\') {
      out += kBackslash;
    } else {
      out += c;
    }
  }
  return out;
}

std::string b2_decode_name(std::string_view stored) {
  if (stored == kStop) return ".";
  if (stored.size() == 2 * kStop.size() && stored.starts_with(kStop) && stored.ends_with(kStop)) {
    return "..";
  }
  std::string out;
  out.reserve(stored.size());
  for (std::size_t pos = 0; pos < stored.size();) {
    const std::string_view rest = stored.substr(pos);
    if (rest.size() >= 3 && rest[0] == '\xE2' && rest[1] == '\x90') {
      const auto last = static_cast<unsigned char>(rest[2]);
      if (last >= 0x80 && last <= 0x9f) {
        out += static_cast<char>(last - 0x80);
        pos += 3;
        continue;
      }
    }
    if (rest.starts_with(kDelete)) {
      out += '\x7f';
      pos += kDelete.size();
    } else if (rest.starts_with(kBackslash)) {
      out += '\\';
      pos += kBackslash.size();
    } else {
      out += stored[pos++];
    }
  }
  return out;
}

std::pair<std::string, std::string> b2_split_path(std::string_view bucket,
                                                  const std::vector<std::string>& segments,
                                                  std::optional<std::string_view> name) {
  if (!name) return cloud_bucket_and_key(bucket, segments, b2_encode_name);
  std::vector<std::string> all = segments;
  all.emplace_back(*name);
  return cloud_bucket_and_key(bucket, all, b2_encode_name);
}

std::string b2_encode_file_name(std::string_view name) {
  static constexpr std::string_view kKept = "!$'()*-./:;=@_~";
  std::string out;
  out.reserve(name.size());
  for (const char c : name) {
    const auto byte = static_cast<unsigned char>(c);
    const bool alnum = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
    if (alnum || kKept.find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += fmt::format("%{:02X}", byte);
    }
  }
  return out;
}

std::string b2_base_url(std::string_view host, std::uint16_t port) {
  std::string_view text = core::trim_unicode_whitespace(host);
  while (text.ends_with('/')) text.remove_suffix(1);
  if (text.empty()) text = kB2DefaultHost;
  return cloud_site_base_url(text, port);
}

std::vector<std::pair<std::string, std::string>> b2_read_buckets(const json& buckets) {
  std::vector<std::pair<std::string, std::string>> out;
  if (!buckets.is_array()) return out;
  for (const auto& bucket : buckets) {
    auto id = json_text_member(bucket, "id");
    auto name = json_text_member(bucket, "name");
    if (id && name && !id->empty() && !name->empty()) out.emplace_back(*id, *name);
  }
  return out;
}

std::string b2_reply_download_url(const json& storage_api) {
  return json_text_member(storage_api, "downloadUrl").value_or("");
}

std::optional<DirEntry> b2_read_file_info(const json& file, std::string_view prefix) {
  const auto name = json_text_member(file, "fileName");
  if (!name || !name->starts_with(prefix) || name->size() == prefix.size()) return std::nullopt;
  std::string_view rest = std::string_view(*name).substr(prefix.size());
  const bool folder = rest.ends_with('/');
  if (folder) rest.remove_suffix(1);
  if (rest.empty() || rest.find('/') != std::string_view::npos || rest == kB2FolderMarker) {
    return std::nullopt;
  }
  DirEntry entry;
  entry.is_dir = folder;
  if (!folder) {
    if (json_text_member(file, "action") != "upload") return std::nullopt;
    entry.mtime = file_time(file);
    if (entry.mtime) entry.mtime_precision = kTimePrecisionSecond;
    entry.size = cloud_json_size_member(file, "contentLength");
    if (!entry.size) entry.size = cloud_json_size_member(file, "size");
  }
  entry.name = b2_decode_name(rest);
  return entry;
}

std::optional<core::FileTime> b2_header_time(std::optional<std::string_view> value) {
  if (!value) return std::nullopt;
  for (const unsigned char c : *value) {
    if (c < 0x20 || c > 0x7e) return std::nullopt;
  }
  const auto millis = core::parse_decimal_u64(core::trim_unicode_whitespace(*value),
                                              core::DecimalSign::PlusAllowed);
  if (!millis || *millis > static_cast<std::uint64_t>(INT64_MAX)) return std::nullopt;
  return cloud_time_from_epoch_millis(static_cast<std::int64_t>(*millis));
}

B2VersionPage b2_read_versions(const json& reply, std::string_view name) {
  B2VersionPage page;
  if (!reply.is_object()) return page;
  if (const auto files = reply.find("files"); files != reply.end() && files->is_array()) {
    for (const auto& file : *files) {
      if (json_text_member(file, "fileName") != name) continue;
      if (auto id = json_text_member(file, "fileId")) page.ids.push_back(std::move(*id));
    }
  }
  auto next_name = json_text_member(reply, "nextFileName");
  auto next_id = json_text_member(reply, "nextFileId");
  if (next_name == name && next_id)
    page.next = std::pair{std::move(*next_name), std::move(*next_id)};
  return page;
}

B2UploadPlan b2_upload_plan(std::uint64_t size, std::uint64_t chunk_size,
                            std::uint64_t upload_cutoff) {
  const std::uint64_t part = std::max(chunk_size, kB2MinPartSize);
  const std::uint64_t cutoff = std::min(std::max(upload_cutoff, part), kB2MaxSimpleUpload);
  if (size <= cutoff) return {false, size, 1};
  const std::uint64_t part_size = cloud_part_size(size, part, kB2MaxParts);
  return {true, part_size, (size + part_size - 1) / part_size};
}

}  // namespace quillon::engine::cloud::b2
