#include "engine/resume_decision.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <sys/xattr.h>

#include <algorithm>
#include <array>
#include <cerrno>

#include "core/decimal.hpp"

namespace quillon::engine {

ResumeStart resume_start(std::uint64_t local_size, std::optional<std::uint64_t> remote_size) {
  if (!remote_size || local_size < *remote_size) return ResumeStart::Continue;
  return local_size == *remote_size ? ResumeStart::Complete : ResumeStart::Restart;
}

namespace {

struct ContentRange {
  std::optional<std::uint64_t> first;   // none for "*"
  std::optional<std::uint64_t> last;    // none for "*"
  std::optional<std::uint64_t> length;  // none for "*"
};

// "bytes first-last/length" or "bytes */length", blanks around the parts allowed.
std::optional<ContentRange> parse_content_range(std::string_view text) {
  auto trim = [](std::string_view s) {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t')) s.remove_suffix(1);
    return s;
  };
  text = trim(text);
  if (!text.starts_with("bytes")) return std::nullopt;
  text = trim(text.substr(5));
  const auto slash = text.find('/');
  if (slash == std::string_view::npos) return std::nullopt;
  ContentRange out;
  const std::string_view range = trim(text.substr(0, slash));
  const std::string_view length = trim(text.substr(slash + 1));
  if (length != "*") {
    out.length = core::parse_decimal_u64(length);
    if (!out.length) return std::nullopt;
  }
  if (range != "*") {
    const auto dash = range.find('-');
    if (dash == std::string_view::npos) return std::nullopt;
    out.first = core::parse_decimal_u64(trim(range.substr(0, dash)));
    out.last = core::parse_decimal_u64(trim(range.substr(dash + 1)));
    if (!out.first || !out.last) return std::nullopt;
  }
  return out;
}

}  // namespace

ResumeDecision decide_resume(const ResumeFacts& facts) {
  using A = ResumeAction;
  const std::uint64_t offset = facts.offset;
  const std::optional<std::uint64_t> known = facts.known_size;
  if (!facts.status) {
    if (offset == 0) return {A::Append, known, std::nullopt};
    switch (resume_start(offset, known)) {
      case ResumeStart::Continue:
        return {A::Append, known, std::nullopt};
      case ResumeStart::Complete:
        return {A::Complete, known, std::nullopt};
      case ResumeStart::Restart:
        return {A::Resend, known, std::nullopt};
    }
  }
  const std::uint16_t status = *facts.status;
  const auto range = facts.content_range ? parse_content_range(*facts.content_range) : std::nullopt;
  // The size the server names. Where it contradicts the known size, the file changed since it
  // was listed: what the local file holds may be of the old one, so only a whole new copy
  // fits, and that copy's stated size is the one that counts.
  std::optional<std::uint64_t> stated = range ? range->length : std::nullopt;
  if (status >= 200 && status <= 299 && status != 206) stated = facts.content_length;
  const bool changed = stated && known && *stated != *known;
  const std::optional<std::uint64_t> size = stated ? stated : known;

  if (status == 416) {
    if (offset == 0) return {A::Fail, known, std::nullopt};
    if (!changed && size == offset) return {A::Complete, size, std::nullopt};
    return {A::Resend, size, std::nullopt};
  }
  if (status < 200 || status > 299) return {A::Fail, known, std::nullopt};
  if (changed && offset > 0) return {A::Resend, size, std::nullopt};
  if (status == 206) {
    if (!range || !range->first || *range->first != offset || *range->last < *range->first ||
        (size && *range->last >= *size)) {
      return {A::Resend, size, std::nullopt};
    }
    return {A::Append, size, *range->last + 1};
  }
  if (offset == 0) return {A::Append, size, std::nullopt};
  // A reply without content (204, 205) is no copy of the file: it must not replace the part.
  if (status == 204 || status == 205) return {A::Resend, size, std::nullopt};
  return {A::Restart, size, std::nullopt};
}

// ---------------------------------------------------------------------------------------
// The mark

std::string download_partial_mark(const core::Server& server, std::string_view user,
                                  const core::ServerPath& dir, std::string_view name,
                                  std::optional<std::uint64_t> size,
                                  std::optional<core::FileTime> time,
                                  std::string_view content_tag) {
  if (!time && content_tag.empty()) return {};
  return fmt::format("3 {} {} {} {} {}\n{} {} {}", static_cast<int>(server.protocol), server.host,
                     server.port, user, core::server_path_format_file(dir, name),
                     size ? std::to_string(*size) : std::string("?"),
                     time ? std::to_string(time->time_since_epoch().count()) : std::string("?"),
                     content_tag);
}

PartialKind partial_kind(const std::optional<std::string>& on_file, std::string_view mark) {
  if (!on_file) return PartialKind::Unmarked;
  if (!mark.empty() && *on_file == mark) return PartialKind::Own;
  // The first line names the server, the account and the file; the second, its version.
  const auto file_of = [](std::string_view m) { return m.substr(0, m.rfind('\n')); };
  const bool one_file = !on_file->empty() && !mark.empty() &&
                        on_file->find('\n') != std::string::npos &&
                        file_of(*on_file) == file_of(mark);
  return one_file ? PartialKind::OtherVersion : PartialKind::OtherFile;
}

namespace {

// The mark as a file keeps it: the download's mark, then a line naming the file it was put on
// as the download last left it (its device, inode, length and modification time), so that a copy
// which took the attribute along, or other bytes written over the partial file since, are not
// taken for the partial file itself.
std::string file_binding(const struct stat& st) {
  return fmt::format("{}:{}:{}:{}.{:09}", st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec);
}

std::string file_bound(std::string_view mark, const struct stat& st) {
  return fmt::format("{}\n{}", mark, file_binding(st));
}

// The download's mark from what a file keeps, when it was put on this very file as it stands.
std::optional<std::string> mark_of_file(std::string kept, const struct stat& st) {
  const auto cut = kept.rfind('\n');
  if (cut == std::string::npos || kept.substr(cut + 1) != file_binding(st)) {
    return std::nullopt;
  }
  kept.resize(cut);
  return kept;
}

// An attribute's value through `get` (an fgetxattr or lgetxattr call for a buffer); none when
// the file has none.
template <class Get>
std::optional<std::string> read_attribute(Get get) {
  for (int attempt = 0; attempt < 4; ++attempt) {
    const ssize_t length = get(nullptr, 0);
    if (length < 0) return std::nullopt;
    std::string value(static_cast<std::size_t>(length), '\0');
    const ssize_t n = get(value.data(), value.size());
    if (n >= 0) {
      value.resize(static_cast<std::size_t>(n));
      return value;
    }
    if (errno != ERANGE) return std::nullopt;  // it grew meanwhile: asked again
  }
  return std::nullopt;
}

}  // namespace

std::optional<std::string> partial_mark_of_fd(int fd) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return std::nullopt;
  auto kept = read_attribute([fd](char* into, std::size_t size) {
    return ::fgetxattr(fd, kPartialMarkAttribute, into, size);
  });
  if (!kept) return std::nullopt;
  return mark_of_file(std::move(*kept), st);
}

bool put_partial_mark(int fd, std::string_view mark) {
  struct stat st {};
  if (::fstat(fd, &st) != 0) return false;
  const std::string kept = file_bound(mark, st);
  return ::fsetxattr(fd, kPartialMarkAttribute, kept.data(), kept.size(), 0) == 0;
}

void drop_partial_mark(int fd) { (void)::fremovexattr(fd, kPartialMarkAttribute); }

std::optional<std::string> local_partial_mark(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  auto kept = read_attribute([&path](char* into, std::size_t size) {
    return ::lgetxattr(path.c_str(), kPartialMarkAttribute, into, size);
  });
  if (!kept) return std::nullopt;
  return mark_of_file(std::move(*kept), st);
}

// ---------------------------------------------------------------------------------------
// The check

bool resume_check_tells(std::span<const std::uint8_t> bytes) {
  std::array<std::size_t, 256> counts{};
  for (const std::uint8_t b : bytes) ++counts[b];
  const auto distinct = static_cast<std::size_t>(
      std::count_if(counts.begin(), counts.end(), [](std::size_t n) { return n > 0; }));
  const std::size_t common = *std::max_element(counts.begin(), counts.end());
  return distinct >= kResumeCheckDistinct &&
         common * 16 <= bytes.size() * kResumeCheckCommonSixteenths;
}

ResumeCheckSpan resume_check_span(std::uint64_t existing, std::uint64_t source_size) {
  if (existing == 0 || existing > source_size) return {existing, 0};
  const std::uint64_t length = std::min(existing, kResumeCheckBytes);
  return {existing - length, static_cast<std::size_t>(length)};
}

PartialCopyCheck partial_copy_check(std::uint64_t existing,
                                    std::span<const std::uint8_t> existing_end,
                                    std::span<const std::uint8_t> source_end) {
  if (existing_end.size() != source_end.size() ||
      !std::equal(existing_end.begin(), existing_end.end(), source_end.begin())) {
    return PartialCopyCheck::Differs;
  }
  // A file no longer than the bytes compared is compared whole, which proves it whatever they
  // are.
  if (existing > existing_end.size() && !resume_check_tells(existing_end)) {
    return PartialCopyCheck::TellsNothing;
  }
  return PartialCopyCheck::Copy;
}

ResumeTake take_found_partial(std::string_view path, const FoundPartial& found,
                              std::string_view mark, bool can_check) {
  const PartialKind kind = partial_kind(found.mark, mark);
  if (found.length == 0 || kind == PartialKind::Own) return {ResumeTake::Way::Continue, {}};
  if (kind != PartialKind::Unmarked) {
    // A partial file of a download that named the server's file otherwise (another version of
    // it, which may share any of its bytes, or another file): never the start of this one.
    return {ResumeTake::Way::Beside,
            fmt::format("{} was left by a download of another version of the file or of "
                        "another file, so the whole file is downloaded again beside it",
                        path)};
  }
  const bool whole = found.length <= kResumeCheckWhole;
  const bool read = can_check && (whole ? found.tail.size() == found.length
                                        : found.tail.size() == kResumeCheckBytes &&
                                              found.head.size() == kResumeCheckBytes);
  // A file no longer than the bytes compared is compared whole, which proves it whatever they
  // are.
  if (read && (whole || resume_check_tells(found.tail))) return {ResumeTake::Way::Check, {}};
  // Another file of the name, which nothing here can tell from a partial copy: appending to it
  // would spoil it.
  return {ResumeTake::Way::Beside,
          read ? fmt::format("{} ends in bytes that cannot tell a partial copy from another file "
                             "(a run of one value, or too few distinct values), so the whole "
                             "file is downloaded again beside it",
                             path)
               : fmt::format("{} was not left by this download, so the whole file is downloaded "
                             "again beside it",
                             path)};
}

std::string resume_longer_note(std::string_view path) {
  return fmt::format(
      "{} is longer than the file on the server: it is not a partial copy of "
      "this file, so the whole file is downloaded again beside it",
      path);
}

std::string resume_matched_note(std::string_view path, std::uint64_t kept, bool complete) {
  if (complete) return "The local copy is already complete";
  return fmt::format(
      "The start and the end of {} match the file on the server, so the download continues "
      "from byte {}",
      path, kept);
}

std::string resume_mismatch_note(std::string_view path, bool at_start, std::uint64_t kept) {
  if (at_start) {
    return fmt::format(
        "{} doesn't start with the bytes the server has: it is not a partial copy of this file, "
        "so the whole file is downloaded again beside it",
        path);
  }
  return fmt::format(
      "{} doesn't end with the bytes the server has before byte {}: it is not a partial copy of "
      "this file, so the whole file is downloaded again beside it",
      path, kept);
}

}  // namespace quillon::engine
