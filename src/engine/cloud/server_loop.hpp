#pragma once
// The bounds of the loops a server drives, so that no server holds an operation for ever:
// - rounds a server asks for one after another (a rewrite or copy that hands back a token to
//   go on with): at most `rounds` of them, none begun past `limit` on the cloud clock, and no
//   token it sent before;
// - the resends of an upload whose server says which bytes it holds: a part that fails and a
//   rewind to an offset the server had confirmed each count as a failure, and only ground never
//   confirmed before clears the count, so a server that accepts, fails and rewinds round and
//   round is stopped.
// Each ends with its sentence logged.
//
//   ServerRounds rounds("The copy", {.rounds = 1000, .limit = std::chrono::hours(4)});
//   for (;;) { if (auto more = rounds.next(ctx, token); !more) co_return more.error(); ... }
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <unordered_set>

#include "engine/cloud/request.hpp"
#include "engine/context.hpp"

namespace quillon::engine::cloud {

struct RoundBounds {
  std::size_t rounds = 1000;
  std::chrono::nanoseconds limit = std::chrono::hours(1);
};

class ServerRounds {
 public:
  ServerRounds(std::string_view what, RoundBounds bounds);
  // Before each round after the first, with the token the server handed back for it: Failed
  // after "{what} did not finish after {n} rounds.", "{what} did not finish within {n} seconds."
  // or, for a token sent before, "{what} did not finish: the server sent the same token twice."
  CloudResult<void> next(const CommandContext& ctx, std::string_view token = {});

 private:
  CloudResult<void> fail(const CommandContext& ctx, std::string sentence) const;

  std::string what_;
  RoundBounds bounds_;
  std::chrono::system_clock::time_point started_;
  std::size_t rounds_ = 0;
  std::unordered_set<std::string> tokens_;
};

// Logs "The upload was interrupted {failures} times without getting further, so it stops.";
// TimedOut.
CommandResult cloud_upload_interrupted(const CommandContext& ctx, unsigned failures);

class UploadResends {
 public:
  // At most `failures` failures in a row without new ground, and at most `limit` on the cloud
  // clock without new ground.
  explicit UploadResends(unsigned failures,
                         std::chrono::nanoseconds limit = std::chrono::minutes(10));
  // The server accepted every byte before `offset`: ground never reached before clears the
  // count of failures.
  void accepted(std::uint64_t offset);
  // A part failed.
  CloudResult<void> failed(const CommandContext& ctx);
  // After a failure the server says it holds every byte before `offset`: an offset behind one
  // it had accepted counts as a failure. Both give TimedOut past a bound, after "The upload was
  // interrupted {n} times without getting further, so it stops." or "The upload got no further
  // for {n} seconds, so it stops."
  CloudResult<void> resume_from(const CommandContext& ctx, std::uint64_t offset);

 private:
  CloudResult<void> count_failure(const CommandContext& ctx);

  unsigned max_failures_;
  std::chrono::nanoseconds limit_;
  unsigned failures_ = 0;
  std::uint64_t furthest_ = 0;
  std::chrono::system_clock::time_point last_ground_;
};

}  // namespace quillon::engine::cloud
