// The Akamai NetStorage backend: settings and the check listing, the ACS signature, the dir
// listing, transfers and the actions on files and folders.
#include "engine/cloud/netstorage/netstorage.hpp"

#include <fmt/format.h>

#include <chrono>
#include <limits>
#include <pugixml.hpp>
#include <random>

#include "core/base64.hpp"
#include "core/decimal.hpp"
#include "core/percent.hpp"
#include "core/unicode.hpp"
#include "engine/cloud/download.hpp"
#include "engine/cloud/epoch_time.hpp"
#include "engine/cloud/folder_paths.hpp"
#include "engine/cloud/listing_names.hpp"
#include "engine/cloud/local_files.hpp"
#include "engine/cloud/reply_body.hpp"
#include "engine/cloud/signing.hpp"
#include "engine/cloud/site_setting.hpp"
#include "engine/prompt.hpp"

namespace quillon::engine::cloud::netstorage {

namespace {

// This text is both signed and sent as the action header by signed_request, so one constant serves
// both. The reply format it asks for is the XML that netstorage_parse_dir reads.
constexpr std::string_view kDirAction = "version=1&action=dir&format=xml&encoding=utf-8";

// One generator per thread, seeded on first use, needs no lock. The cast loses nothing: mt19937
// yields 32-bit values, though its result type may be wider.
std::uint32_t unique_id() {
  thread_local std::mt19937 generator{std::random_device{}()};
  return static_cast<std::uint32_t>(generator());
}

// Decimal seconds with an optional sign, within 64 bits and the dates a FileTime can hold.
std::optional<core::FileTime> parse_mtime(std::string_view text) {
  // The sign is taken off first, because the number is parsed as unsigned. "-60" leaves the
  // magnitude 60 and comes back as 60 seconds before the epoch; text that isn't a number gives no
  // time rather than zero.
  bool negative = false;
  if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
    negative = text.front() == '-';
    text.remove_prefix(1);
  }
  const auto magnitude = core::parse_decimal_u64(text);
  if (!magnitude) return std::nullopt;
  const std::uint64_t limit =
      static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max()) + (negative ? 1 : 0);
  if (*magnitude > limit) return std::nullopt;
  // With a minus sign, 9223372036854775808 passes the limit above, but it has no positive int64
  // form, and negating the cast value below would overflow. It is refused like a larger number.
  if (*magnitude > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
    return std::nullopt;
  }
  const auto seconds = static_cast<std::int64_t>(*magnitude);
  return cloud_time_from_epoch_seconds(negative ? -seconds : seconds);
}

// Returns the entry's name, or an empty string when there is none that can be used;
// netstorage_parse_dir skips such an entry. A plain name wins, and the base64 one is read only
// when that is missing or empty.
std::string name_of(const pugi::xml_node& file) {
  std::string name = file.attribute("name").as_string();
  if (!name.empty()) return name;
  auto decoded = core::base64_decode(file.attribute("name_base64").as_string());
  // Decoded bytes can be anything, so they count as a name only when they are valid UTF-8.
  if (!decoded || !core::is_valid_utf8(*decoded)) return {};
  return std::move(*decoded);
}

}  // namespace

// Encodes byte by byte and leaves slashes alone, so a whole path can be passed at once: "/a b/é"
// in UTF-8 becomes "/a%20b/%C3%A9". A percent sign is encoded too, so a path that went through
// here once must not go through again.
std::string netstorage_encode_path(std::string_view path) {
  static constexpr char kDigits[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char ch : path) {
    // Where char is signed, a byte such as 0xC3 would be negative, and the shift below would give
    // a negative index into the digits.
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '.' || c == '/' || c == '_' || c == '~') {
      out.push_back(ch);
    } else {
      out.push_back('%');
      out.push_back(kDigits[c >> 4]);
      out.push_back(kDigits[c & 0x0F]);
    }
  }
  return out;
}

// Builds the two values that go out as headers with the request. The signature is an HMAC-SHA256
// over the data text, the path and the action, so the request must carry exactly the same three; a
// path encoded differently in the URL, for instance, would no longer match.
NetStorageAuth netstorage_sign(std::string_view key_name, std::string_view key,
                               std::string_view encoded_path, std::string_view action,
                               std::int64_t time, std::uint32_t id) {
  NetStorageAuth out;
  out.data = fmt::format("5, 0.0.0.0, 0.0.0.0, {}, {}, {}", time, id, key_name);
  // The path follows the data with no separator, and both line feeds belong to the signed text.
  // For a download the part after the data reads "/123456/a.txt", line feed,
  // "x-akamai-acs-action:version=1&action=download", line feed.
  const std::string text =
      fmt::format("{}{}\nx-akamai-acs-action:{}\n", out.data, encoded_path, action);
  out.signature = base64_encode(hmac_sha256(key, text));
  return out;
}

// Fails only when the reply can't be parsed as XML. An entry of another type or without a usable
// name is left out and the rest are kept, so an empty folder gives an empty list, not an error.
std::expected<std::vector<DirEntry>, std::string> netstorage_parse_dir(std::string_view body) {
  auto xml = cloud_parse_xml_reply(body);
  if (!xml) return std::unexpected(xml.error());
  std::vector<DirEntry> entries;
  for (const pugi::xml_node file : xml->root().children("file")) {
    const std::string_view type = file.attribute("type").as_string();
    const bool folder = type == "dir";
    // A symlink passes here but isn't a folder, so it is listed as a file, with its size.
    if (!folder && type != "file" && type != "symlink") continue;
    DirEntry entry;
    entry.name = name_of(file);
    // A name is one path segment. One with a slash in it would point into another folder once
    // remote_path joined it.
    if (entry.name.empty() || entry.name.find('/') != std::string::npos) continue;
    entry.is_dir = folder;
    if (!folder) {
      entry.size = core::parse_decimal_u64(file.attribute("size").as_string(),
                                           core::DecimalSign::PlusAllowed);
    }
    // A missing or unreadable time doesn't drop the entry: it stays without a time, and the
    // precision says so.
    entry.mtime = parse_mtime(file.attribute("mtime").as_string());
    entry.mtime_precision = entry.mtime ? kTimePrecisionSecond : kTimePrecisionNone;
    entries.push_back(std::move(entry));
  }
  return entries;
}

// Gives the path below the configured root, not yet encoded; callers encode it for the URL or for
// a rename's destination. An empty name means the folder itself, and with no segments either the
// result is the root alone, without a trailing slash.
std::string NetStorageBackend::remote_path(const std::vector<std::string>& segments,
                                           std::string_view name) const {
  std::string joined;
  for (const auto& segment : segments) joined = join_key_prefix(joined, segment);
  if (!name.empty()) joined = join_key_prefix(joined, name);
  return joined.empty() ? cp_code_path_ : cp_code_path_ + "/" + joined;
}

// Every request of this backend is built here. The path must already be encoded, since the same
// text is signed and appended to the base URL. Time and id are taken afresh on each call, so a
// request to be sent again should be built again.
CloudResult<HttpRequest> NetStorageBackend::signed_request(const CommandContext& ctx,
                                                           std::string_view method,
                                                           std::string_view encoded_path,
                                                           std::string_view action) const {
  // Without a connection nothing is signed, and the caller gets a timeout result.
  if (!is_connected()) return std::unexpected(CommandResult::TimedOut);
  const auto now = std::chrono::duration_cast<std::chrono::seconds>(
                       std::chrono::system_clock::now().time_since_epoch())
                       .count();
  const NetStorageAuth auth =
      netstorage_sign(key_name_, key_.view(), encoded_path, action, now, unique_id());
  auto client = connected_client(ctx);
  if (!client) return std::unexpected(client.error());
  HttpRequest request =
      (*client)->request(std::string(method), base_url_ + std::string(encoded_path));
  request.header("X-Akamai-ACS-Action", action);
  // The data names the key and the signature authorises the request, so both are set as sensitive,
  // unlike the action.
  request.sensitive_header("X-Akamai-ACS-Auth-Data", auth.data);
  request.sensitive_header("X-Akamai-ACS-Auth-Sign", auth.signature);
  return request;
}

// Fills the base URL, root path, key name and key that signed_request and remote_path read, so it
// must succeed before sign_in or another request. Missing or malformed settings end in
// FailedFinal, while a secret prompt that doesn't return Ok passes its own result on.
Task<CommandResult> NetStorageBackend::configure(const CommandContext& ctx) {
  const core::Server& server = site();
  const std::string host = cloud_endpoint_text(server);
  if (host.empty()) {
    cloud_log_error(ctx,
                    "Enter the NetStorage HTTP API host name, e.g. "
                    "example-nsu.akamaihd.net.");
    co_return CommandResult::FailedFinal;
  }
  auto endpoint = cloud_parse_endpoint(host, server.port);
  if (!endpoint) {
    cloud_log_error(ctx, fmt::format("{} isn't a valid host name", host));
    co_return CommandResult::FailedFinal;
  }
  base_url_ = endpoint->base_url();
  // The views below point into this string, so it has to stay a named local until the path is
  // stored.
  const std::string path_setting = core::server_get_extra_setting(server, "path");
  std::string_view path = core::trim_unicode_whitespace(path_setting);
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  while (!path.empty() && path.back() == '/') path.remove_suffix(1);
  bool usable = !path.empty();
  // Checks the path piece by piece and stops at the first bad one. "123456/media" passes;
  // "123456//media" fails on its empty piece and "123456/../x" on the dots, which could lead out
  // of the configured root.
  for (std::string_view rest = path; usable;) {
    const auto slash = rest.find('/');
    // In the last piece no slash is found, and substr with npos then takes all that is left.
    const std::string_view piece = rest.substr(0, slash);
    usable = !piece.empty() && piece != "." && piece != "..";
    if (slash == std::string_view::npos) break;
    rest.remove_prefix(slash + 1);
  }
  if (!usable) {
    cloud_log_error(ctx, "Enter your CP code (and folder) as the path, e.g. /123456.");
    co_return CommandResult::FailedFinal;
  }
  // Stored with one leading slash and none at the end, the form remote_path relies on when it adds
  // "/" and the rest.
  cp_code_path_ = "/" + std::string(path);
  key_name_ = std::string(core::trim_unicode_whitespace(credentials().user));
  std::string typed = credentials().password;
  const SecretQuestion question{.host = server.host};
  const CommandResult asked = co_await ask_secret(ctx, question, key_name_, typed);
  if (asked != CommandResult::Ok) co_return asked;
  // The key moves into its secret holder first; only then can the plain text be wiped.
  key_ = SecretString(typed);
  secure_wipe(typed.data(), typed.size());
  if (key_name_.empty() || key_.empty()) {
    cloud_log_error(ctx, "Enter the upload account's key name as user and its key as password.");
    co_return CommandResult::FailedFinal;
  }
  co_return CommandResult::Ok;
}

Task<CommandResult> NetStorageBackend::sign_in(const CommandContext& ctx) {
  send_log(ctx, LogKind::Status, "Connecting to NetStorage\u2026");
  // Listing the root tests host, key and path in one request; the entries themselves aren't used.
  // Only a plain Failed becomes final below, so a cancel or a timeout keeps its own meaning.
  auto entries = co_await dir(ctx, netstorage_encode_path(cp_code_path_));
  if (!entries) {
    // A refused check never mends by itself: the engine stops trying.
    co_return entries.error() == CommandResult::Failed ? CommandResult::FailedFinal
                                                       : entries.error();
  }
  send_log(ctx, LogKind::Status, "Connected");
  co_return CommandResult::Ok;
}

// The path is held by reference across the awaits, so the caller must keep it alive until the task
// ends. Network, status and parse failures all come back as a result code, the last one after a
// log line with the parser's reason.
Task<CloudResult<std::vector<DirEntry>>> NetStorageBackend::dir(const CommandContext& ctx,
                                                                const std::string& encoded_path) {
  auto request = signed_request(ctx, "GET", encoded_path, kDirAction);
  if (!request) co_return std::unexpected(request.error());
  auto reply = co_await cloud_send_checked(ctx, std::move(*request));
  if (!reply) co_return std::unexpected(reply.error());
  auto body = co_await cloud_read_body(std::move(*reply), ctx);
  if (!body) co_return std::unexpected(body.error());
  auto entries = netstorage_parse_dir(*body);
  if (!entries) {
    cloud_log_error(ctx, fmt::format("The server's listing couldn't be read: {}", entries.error()));
    co_return std::unexpected(CommandResult::Failed);
  }
  co_return std::move(*entries);
}

// Shared by the changes that carry no file content: mkdir, rmdir, delete and rename differ only in
// their action text. Both strings are held by reference, so they must live until the request is
// built.
Task<CommandResult> NetStorageBackend::action(const CommandContext& ctx,
                                              const std::string& encoded_path,
                                              const std::string& action_text) {
  auto request = signed_request(ctx, "POST", encoded_path, action_text);
  if (!request) co_return request.error();
  // The POST has no body; all it asks for is in the action header.
  request->header("Content-Length", "0");
  auto reply = co_await cloud_send_checked(ctx, std::move(*request));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CloudResult<std::vector<DirEntry>>> NetStorageBackend::list_folder(
    const CommandContext& ctx, const core::ServerPath& folder) {
  co_return co_await dir(ctx, netstorage_encode_path(remote_path(folder.segments, "")));
}

// The request's action; resumed with a range.
Task<CommandResult> NetStorageBackend::prepare_download(const CommandContext& ctx,
                                                        const TransferRequest& request,
                                                        CloudDownload& download) {
  // The function signs a new request on each call, so a later attempt doesn't carry an old time
  // and id. The path is copied into it, but the backend and the context are only referenced and
  // must outlive the download.
  download.send = cloud_ranged_get(
      [this, &ctx,
       path = netstorage_encode_path(remote_path(
           request.remote_dir.segments, request.remote_name))]() -> Task<CloudResult<HttpRequest>> {
        co_return signed_request(ctx, "GET", path, "version=1&action=download");
      });
  co_return CommandResult::Ok;
}

// One PUT of the file with its time in the action; a time before 1970 is not sent.
Task<CommandResult> NetStorageBackend::send_file(const CommandContext& ctx,
                                                 const TransferRequest& request,
                                                 const LocalFileMetadata& local) {
  const std::string path =
      netstorage_encode_path(remote_path(request.remote_dir.segments, request.remote_name));
  // Zero stands for no known time, so the action leaves the time out for it as well. Fractions are
  // rounded down: 1700000000.9 is sent as 1700000000.
  const std::int64_t mtime_seconds =
      local.modified
          ? std::chrono::floor<std::chrono::seconds>(*local.modified).time_since_epoch().count()
          : 0;
  const std::string action_text =
      mtime_seconds > 0 ? fmt::format("version=1&action=upload&mtime={}", mtime_seconds)
                        : std::string("version=1&action=upload");
  // The file is opened before signing, so a local error ends the upload without a request, and the
  // signed time doesn't age while the file is opened.
  auto source = co_await cloud_open_upload_source(ctx, local.path.string(), 0, local.size);
  if (!source) co_return source.error();
  auto put = signed_request(ctx, "PUT", path, action_text);
  if (!put) co_return put.error();
  // The announced length and the stream's length are both the size in the metadata, and must stay
  // equal for the body to fit the request.
  put->header("Content-Length", std::to_string(local.size));
  put->body_stream(std::move(*source), local.size);
  auto reply = co_await cloud_send_checked(ctx, std::move(*put));
  co_return reply ? CommandResult::Ok : reply.error();
}

Task<CloudResult<std::string>> NetStorageBackend::make_folder(const CommandContext& ctx,
                                                              const std::vector<std::string>& path,
                                                              const CachedItem&) {
  const CommandResult made =
      co_await action(ctx, netstorage_encode_path(remote_path(path, "")), "version=1&action=mkdir");
  if (made != CommandResult::Ok) co_return std::unexpected(made);
  co_return std::string();
}

Task<CommandResult> NetStorageBackend::remove_folder(const CommandContext& ctx,
                                                     const core::ServerPath& folder) {
  co_return co_await action(ctx, netstorage_encode_path(remote_path(folder.segments, "")),
                            "version=1&action=rmdir");
}

Task<CommandResult> NetStorageBackend::delete_file(const CommandContext& ctx,
                                                   const core::ServerPath& directory,
                                                   const std::string& name) {
  co_return co_await action(ctx, netstorage_encode_path(remote_path(directory.segments, name)),
                            "version=1&action=delete");
}

// The source goes into the URL and the full destination path into the action text, so one request
// covers a rename and a move between folders.
Task<CommandResult> NetStorageBackend::move(const CommandContext& ctx,
                                            const core::ServerPath& from_dir,
                                            std::string_view from_name,
                                            const core::ServerPath& to_dir,
                                            std::string_view to_name) {
  // The destination needs the stricter component encoding because it sits among parameters: a raw
  // "&" in "a&b.txt" would end the value at "a", so it is sent as "a%26b.txt". The encoded form is
  // also what gets signed.
  co_return co_await action(
      ctx, netstorage_encode_path(remote_path(from_dir.segments, from_name)),
      "version=1&action=rename&destination=" +
          core::percent_encode_component(remote_path(to_dir.segments, to_name)));
}

}  // namespace quillon::engine::cloud::netstorage
