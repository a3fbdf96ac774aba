#include "engine/resume_decision.hpp"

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

}  // namespace quillon::engine
