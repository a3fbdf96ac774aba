#pragma once
// The kinds of file a transfer under "Resume" meets where it writes, beside its source, for the
// tests that walk them: only the start of the source may be continued (it then ends as the
// source), one that is the whole source is left as it is, and any other (other bytes, as long as
// the source or longer) is never continued.
#include <array>
#include <cstddef>
#include <cstdint>
#include <string>

namespace quillon::test {

enum class ResumeTarget : std::uint8_t { Prefix, Unrelated, Whole, SameSize, Longer };

inline constexpr std::array<ResumeTarget, 5> kResumeTargets = {
    ResumeTarget::Prefix, ResumeTarget::Unrelated, ResumeTarget::Whole, ResumeTarget::SameSize,
    ResumeTarget::Longer};

template <class Random>
std::string random_bytes(Random& random, std::size_t size) {
  std::string out(size, '\0');
  for (char& c : out) c = static_cast<char>(random());
  return out;
}

// The bytes of a file of `kind` beside `source`, other bytes drawn from `random`: a Prefix and
// an Unrelated file hold `cut` bytes (fewer than the source), a Longer one 1 to 100 more.
template <class Random>
std::string resume_target_bytes(ResumeTarget kind, const std::string& source, std::size_t cut,
                                Random& random) {
  switch (kind) {
    case ResumeTarget::Prefix:
      return source.substr(0, cut);
    case ResumeTarget::Unrelated:
      return random_bytes(random, cut);
    case ResumeTarget::Whole:
      return source;
    case ResumeTarget::SameSize:
      return random_bytes(random, source.size());
    case ResumeTarget::Longer:
      return source + random_bytes(random, 1 + random() % 100);
  }
  return {};
}

// Whether an upload under "Resume" leaves the server's file as its source: continued from a
// partial copy, or already the whole of it.
inline bool resume_ends_as_source(ResumeTarget kind) {
  return kind == ResumeTarget::Prefix || kind == ResumeTarget::Whole;
}

}  // namespace quillon::test
