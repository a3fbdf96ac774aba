#pragma once
// The one rule of a resumed download, as a table: from the local file's length, the remote
// file's known size and, once the server has answered, the reply's status and Content-Range,
// it says whether the local copy is complete, the body continues it, the whole file is fetched
// again beside it, or the download fails. Every protocol's download follows it; the cloud
// services reach it through their one download entry (engine/cloud/download.hpp).
//
//   complete   only when the local length equals the known size or a 416's "bytes */N";
//   append     a 206 that starts exactly at the local length (its end and total are kept:
//              a range that ends early is continued, a body short of them fails);
//   restart    a 2xx other than 206 to a ranged request: the body is the whole file, written
//              beside the target so that the partial survives until it is replaced;
//   resend     a reply that does not fit the local file (a 206 from another byte, a 416 of
//              another size, a local copy longer than the remote one, a size the server names
//              that is not the known one): the whole file is asked for again, written beside
//              the target, and the size its reply names is the one it must have;
//   fail       an error status, reported in the service's words.
#include <cstdint>
#include <optional>
#include <string_view>

namespace quillon::engine {

// How a resumed download starts from a local file of `local_size` bytes.
enum class ResumeStart : std::uint8_t {
  Continue,  // from the end of the local file
  Complete,  // the local file has the remote size: nothing to fetch
  Restart,   // the local file is longer than the remote one: from byte 0
};
ResumeStart resume_start(std::uint64_t local_size, std::optional<std::uint64_t> remote_size);

enum class ResumeAction : std::uint8_t {
  Complete,  // the local file holds the whole file: nothing (more) to fetch
  Append,    // the request asks for, or the body brings, the bytes from the offset on
  Restart,   // the body is the whole file: it goes beside the target from byte 0
  Resend,    // the reply does not fit the local file: ask for the whole file, beside it
  Fail,      // an error reply, reported in the service's words
};

struct ResumeFacts {
  std::uint64_t offset = 0;                   // the local length asked from (0: the whole file)
  std::optional<std::uint64_t> known_size{};  // the remote size as the listing or server told
  std::optional<std::uint16_t> status{};      // none: before the request
  std::optional<std::string_view> content_range{};
  std::optional<std::uint64_t> content_length{};
};

struct ResumeDecision {
  ResumeAction action = ResumeAction::Fail;
  // The whole file's size as now known: what the finished file must hold.
  std::optional<std::uint64_t> size;
  // Append after a 206: where this reply's bytes end (exclusive).
  std::optional<std::uint64_t> end;

  bool operator==(const ResumeDecision&) const = default;
};

ResumeDecision decide_resume(const ResumeFacts& facts);

// The note of a resumed download whose range the server ignored.
inline constexpr std::string_view kIgnoredResumeNote =
    "The server ignored the resume request, so the whole file is being downloaded";

}  // namespace quillon::engine
