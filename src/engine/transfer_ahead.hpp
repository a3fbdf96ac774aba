#pragma once
// A transfer started ahead of its turn. While a session's transfer ends (its file committed,
// its end reported, the next command taken up), the backend may already send the first request
// of the transfer queued behind it, so that the server works on it meanwhile: a queue of small
// files then waits for the server once per file instead of for the server and for itself.
#include <functional>
#include <memory>

namespace quillon::engine {

struct TransferRequest;

// What a backend started of a transfer before its turn, in a type of its own. Whatever it
// started is abandoned when it is dropped unused.
class StartedAhead {
 public:
  virtual ~StartedAhead() = default;
};

// The running transfer's view of the one queued behind it.
struct TransferAhead {
  // The transfer queued next in the session (taken off its queue for this): none when the
  // next command is something else, none is queued yet, or a cancel has ended it already.
  std::function<const TransferRequest*()> next;
  // What the backend started of it; the session hands it to that transfer when it runs.
  std::shared_ptr<StartedAhead> started;
};

}  // namespace quillon::engine
