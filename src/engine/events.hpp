#pragma once
// What engine sessions report to the window: command results, events on the program-wide
// event channel, transfer progress, prompts to the user and their answers.
#include <atomic>
#include <chrono>
#include <cstdint>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <variant>
#include <vector>

#include "core/compare.hpp"
#include "core/log_kind.hpp"
#include "core/server.hpp"
#include "core/server_path.hpp"
#include "engine/channel.hpp"
#include "engine/listing.hpp"
#include "engine/tls_details.hpp"

namespace quillon::engine {

// The one-byte result of every command and backend operation, from the backend to the
// queue and the window. Other values that a backend returns are carried unchanged; the cloud
// code's failures are a subset of these values (engine/cloud/request.hpp).
enum class CommandResult : std::uint8_t {
  Ok = 0,
  Failed = 1,       // a new attempt may succeed
  FailedFinal = 2,  // a repeat would fail the same way (sign-in refused, a local file problem)
  Cancelled = 3,
  TimedOut = 4,  // a step ran out of time, the connection broke, or the server stayed busy
  Unsupported = 5,
  Skipped = 6,
  NotConnected = 8,
};

// Whether a step that ended so has heard nothing from the server: it was cancelled, or the
// connection broke, was not there or stayed silent. A look that ends so tells nothing of what it
// looked at.
inline constexpr bool result_says_nothing(CommandResult result) {
  return result == CommandResult::Cancelled || result == CommandResult::TimedOut ||
         result == CommandResult::NotConnected;
}

inline constexpr std::uint8_t command_result_code(CommandResult result) {
  return static_cast<std::uint8_t>(result);
}

// The result's name as written above ("Ok", "FailedFinal"), or "CommandResult(9)" for a value a
// backend carried through unchanged: for diagnostics, and what a failed test prints.
std::string command_result_name(CommandResult result);
std::ostream& operator<<(std::ostream& out, CommandResult result);

// What to do when a transfer's target exists; also the values 0-7 of options "File exists
// action download" and "File exists action upload".
enum class FileExistsAction : std::int32_t {
  Ask = 0,
  Overwrite = 1,
  OverwriteIfNewer = 2,
  Resume = 3,
  Rename = 4,
  Skip = 5,
  OverwriteIfSizeDiffers = 6,
  OverwriteIfSizeDiffersOrNewer = 7,
};

// ---------------------------------------------------------------------------------------
// Transfer progress

struct TransferStatus {
  std::optional<std::uint64_t> total_size;
  std::uint64_t start_offset = 0;         // bytes present when this transfer began
  std::uint64_t transferred = 0;          // bytes present so far, start offset included
  std::uint64_t recent_bytes = 0;         // moved since the previous report
  std::uint64_t recent_interval_ms = 0;   // since the previous report; 0 in the first
  core::FileTime started{};               // UTC wall clock
  std::optional<core::FileTime> updated;  // UTC wall clock of this report; none in the first
  std::chrono::steady_clock::time_point last_report{};  // local bookkeeping, not shown

  friend bool operator==(const TransferStatus&, const TransferStatus&) = default;
};

// ---------------------------------------------------------------------------------------
// Prompts (the kind of a prompt is its index in EnginePrompt)

// Kind 0: a transfer's target exists.
struct FileExistsPrompt {
  bool download = false;
  bool can_resume = false;
  // The existing file is the start of the incoming one: what an interrupted download of this
  // very item left (its mark says so), or a file whose end matches the incoming file's bytes
  // there (looked at closer). Going on with it is the likely answer.
  bool partial_copy = false;
  // The existing file is shorter than the incoming one and both can be read, so that the
  // session can tell a partial copy: answered FileExistsAction::Ask, it reads their ends and
  // asks again with `partial_copy` set as they show. A clash that a rule decides costs no
  // read.
  bool look_closer = false;
  std::string local_path;
  std::optional<std::uint64_t> local_size;
  std::optional<core::FileTime> local_time;
  core::ServerPath remote_dir;
  std::string remote_name;
  std::optional<std::uint64_t> remote_size;
  std::optional<core::FileTime> remote_time;
  // How much of the remote time is known (a DirEntry's mtime_precision).
  std::uint8_t remote_time_precision = 0;
  // The first name of the pattern "name (n).ext" that the target side does not hold, the one a
  // rename without a name would take: what "Keep both" proposes. Empty when none is known.
  std::string free_name;

  friend bool operator==(const FileExistsPrompt&, const FileExistsPrompt&) = default;
};

// Kind 1: the server's TLS certificate is not trusted.
struct CertificatePrompt {
  TlsDetails details;

  friend bool operator==(const CertificatePrompt&, const CertificatePrompt&) = default;
};

// Kind 2: the SSH host key is unknown or changed.
struct HostKeyPrompt {
  bool changed = false;
  bool weak = false;
  std::uint16_t port = 0;
  std::string host;
  std::string key_type;
  std::string sha256_fingerprint;
  std::string md5_fingerprint;
  std::string key;

  friend bool operator==(const HostKeyPrompt&, const HostKeyPrompt&) = default;
};

// Kind 3: the connection would not be encrypted.
struct InsecureConnectionPrompt {
  std::uint16_t port = 0;
  std::string host;
  // Bit 0: the window leaves out that the server doesn't offer FTP over TLS (an FTP server
  // that offers it, or a connection that is no FTP connection).
  std::uint8_t flags = 0;

  friend bool operator==(const InsecureConnectionPrompt&,
                         const InsecureConnectionPrompt&) = default;
};

// TimedOut: the same warning without the flag byte (the FTP data connection's TLS session
// could not be resumed).
struct SessionResumptionPrompt {
  std::uint16_t port = 0;
  std::string host;

  friend bool operator==(const SessionResumptionPrompt&, const SessionResumptionPrompt&) = default;
};

// Kind 5: questions of an interactive sign-in.
struct PromptQuestion {
  std::string text;
  bool echo = false;  // the typed answer may be shown

  friend bool operator==(const PromptQuestion&, const PromptQuestion&) = default;
};
struct QuestionsPrompt {
  std::uint8_t flags = 0;
  std::optional<std::string> name;
  std::string instruction;
  std::vector<PromptQuestion> questions;

  friend bool operator==(const QuestionsPrompt&, const QuestionsPrompt&) = default;
};

// Kind 6: user name and password.
struct PasswordPrompt {
  std::uint8_t flags = 0;  // set when no user name is known, so the user must type one
  std::string host;
  std::string message;
  std::string user;
  std::string password;  // empty

  friend bool operator==(const PasswordPrompt&, const PasswordPrompt&) = default;
};

using EnginePrompt =
    std::variant<FileExistsPrompt, CertificatePrompt, HostKeyPrompt, InsecureConnectionPrompt,
                 SessionResumptionPrompt, QuestionsPrompt, PasswordPrompt>;

inline std::uint8_t engine_prompt_kind(const EnginePrompt& prompt) {
  return static_cast<std::uint8_t>(prompt.index());
}

// Answers (the window fills them).
struct PasswordAnswer {  // answers kind 6
  std::string password;
  std::optional<std::string> user;  // none keeps the site's user
  bool declined = false;

  friend bool operator==(const PasswordAnswer&, const PasswordAnswer&) = default;
};
struct FileExistsAnswer {               // answers kind 0
  std::optional<std::string> new_name;  // for Rename
  FileExistsAction action = FileExistsAction::Ask;

  friend bool operator==(const FileExistsAnswer&, const FileExistsAnswer&) = default;
};
struct CertificateAnswer {  // answers kind 1
  bool accept = false;
  bool permanently = false;  // trust it from now on, else for this run only
  bool other_names = false;  // also for the certificate's other names

  friend bool operator==(const CertificateAnswer&, const CertificateAnswer&) = default;
};
struct HostKeyAnswer {  // answers kind 2
  bool accept = false;
  bool permanently = false;

  friend bool operator==(const HostKeyAnswer&, const HostKeyAnswer&) = default;
};
struct InsecureConnectionAnswer {  // answers kinds 3 and 4
  bool proceed = false;
  bool permanently = false;

  friend bool operator==(const InsecureConnectionAnswer&,
                         const InsecureConnectionAnswer&) = default;
};
struct QuestionsAnswer {  // answers kind 5
  std::vector<std::string> responses;
  bool declined = false;

  friend bool operator==(const QuestionsAnswer&, const QuestionsAnswer&) = default;
};

using PromptAnswer = std::variant<PasswordAnswer, FileExistsAnswer, CertificateAnswer,
                                  HostKeyAnswer, InsecureConnectionAnswer, QuestionsAnswer>;

// ---------------------------------------------------------------------------------------
// Events

// When a log line was made: UTC time and the local offset from UTC at that moment.
struct LogTime {
  core::FileTime utc{};
  std::int32_t utc_offset_seconds = 0;

  friend bool operator==(const LogTime&, const LogTime&) = default;
};
LogTime log_time_now();

struct LogMessage {
  std::string text;
  LogTime time;
  core::LogKind kind = core::LogKind::Status;
};
// The kind of an engine command, in the order of EngineCommand's alternatives.
enum class CommandKind : std::uint8_t {
  Connect,
  Disconnect,
  Cancel,
  List,
  Transfer,
  Mkdir,
  Delete,
  Rmdir,
  Rename,
  Chmod,
  Raw,
  Reply,
  Cache,
};
// The command's label: "connect", "disconnect", ..., "cache".
std::string_view command_kind_label(CommandKind kind);

struct CommandFinished {
  CommandKind kind = CommandKind::Connect;
  CommandResult result = CommandResult::Ok;
  // How many commands already waited on the session as this one ended, the session going
  // straight on to the first: a queue's next file needs nothing of the window to start.
  std::size_t queued_behind = 0;
  bool another_queued() const { return queued_behind > 0; }
};
// A transfer's end with fewer commands than this waiting behind it wakes the window at once, so
// that its queue tops the session's line up before the session runs out (a line of files of a
// MiB holds eight, one of small files 64).
inline constexpr std::size_t kShortLineBehind = 4;
struct Listing {
  DirListing listing;
  // The folder the list command named: `listing.path` can differ (a link entered, a
  // server's own spelling of the folder).
  core::ServerPath requested = {};
};
struct ListingFailed {
  core::ServerPath path;  // where the window should be after the failed listing
};
struct TransferStatusEvent {
  std::optional<TransferStatus> status;  // none: the transfer is over
};
struct PromptEvent {
  EnginePrompt prompt;
  std::uint64_t request_id = 0;
};
struct Connected {
  core::Server server;
};
struct Disconnected {};
struct Traffic {
  std::uint64_t received = 0;  // since the sender's previous Traffic event
  std::uint64_t sent = 0;
};
struct FtpSessionFlags {
  bool machine_listings = false;  // "MLSD" or "MLST"
  bool utf8 = false;
  bool mfmt = false;
  bool rest_stream = false;
  bool mode_z = false;
};
struct TlsSession {
  TlsDetails details;
};
struct SignInRenewed {
  core::Server server;
  std::string user;
  std::string secret;
};
// An upload's remote folder could not be made, so no file meant for it or below it can arrive;
// the error line sent before it says why. Sent before the transfer's CommandFinished.
struct FolderRefused {
  core::ServerPath folder;  // the outermost folder that could not be made
};

using EngineEvent = std::variant<LogMessage, CommandFinished, Listing, ListingFailed,
                                 TransferStatusEvent, PromptEvent, Connected, Disconnected, Traffic,
                                 FtpSessionFlags, TlsSession, SignInRenewed, FolderRefused>;

// The program-wide event channel carries (session id, event) pairs.
using EngineEventPair = std::pair<std::uint64_t, EngineEvent>;
using EngineEventSender = Sender<EngineEventPair>;
using EngineEventReceiver = Receiver<EngineEventPair>;

inline std::pair<EngineEventSender, EngineEventReceiver> make_engine_event_channel() {
  return make_channel<EngineEventPair>();
}

// Traffic counted by record_traffic and not yet sent as a Traffic event. What it still holds
// when the last sender copy ends goes out then, to the channel and session of the sender that
// first counted into it, so that bytes counted after a session's last event are not lost.
struct TrafficTally {
  TrafficTally() = default;
  TrafficTally(const TrafficTally&) = delete;
  TrafficTally& operator=(const TrafficTally&) = delete;
  ~TrafficTally();

  std::atomic<std::uint64_t> received{0};
  std::atomic<std::uint64_t> sent{0};
  std::atomic<std::uint64_t> last_event_ms{0};  // activity_now_ms of the last Traffic sent
  std::once_flag bound;  // `channel` and `session_id` are set once, by the first count
  EngineEventSender channel;
  std::uint64_t session_id = 0;
};

// A session's sender on the event channel, with its last-activity stamp.
struct EventSender {
  EngineEventSender channel;
  // Whole milliseconds from the activity epoch to the session's last traffic; 0: none yet.
  std::shared_ptr<std::atomic<std::uint64_t>> last_activity =
      std::make_shared<std::atomic<std::uint64_t>>(0);
  std::uint64_t session_id = 0;
  // Shared by the copies, as the stamp is.
  std::shared_ptr<TrafficTally> traffic = std::make_shared<TrafficTally>();
};

// The process-wide monotonic instant that last-activity stamps count from (taken once).
std::chrono::steady_clock::time_point activity_epoch();
// Milliseconds from the activity epoch to now.
std::uint64_t activity_now_ms();

// Whether the window takes a step on the event at once: anything but what is only shown
// (progress, traffic, log lines) and the end of a transfer that its session followed with the
// next one at once, a line of them still waiting (the window takes in a run of such ends in
// one frame, and hears at once of the end that leaves the session's line short). The others
// are sent as able to wait.
bool event_wakes_window_now(const EngineEvent& event);

// Puts (session id, event) on the channel; never waits, never fails (a closed channel
// drops the event). Traffic counted and not yet sent goes first, so that the window has every
// byte of a command before it hears of the command's end.
void send_engine_event(const EventSender& sender, EngineEvent event);
// Sends a LogMessage made now.
void send_log(const EventSender& sender, core::LogKind kind, std::string text);
// Stamps the session's last activity and counts the bytes. A Traffic event carries what was
// counted since the previous one, at most one per kTrafficInterval: a transfer that reads
// thousands of pieces a second would otherwise wake the window for each.
inline constexpr std::chrono::milliseconds kTrafficInterval{100};
void record_traffic(const EventSender& sender, std::uint64_t received, std::uint64_t sent);
// Stamps the session's last activity only (for loops that report traffic themselves).
void touch_activity(const EventSender& sender);

// Starts the progress record of a transfer and sends its first TransferStatus at once.
TransferStatus start_transfer_status(const EventSender& sender,
                                     std::optional<std::uint64_t> total_size,
                                     std::uint64_t start_offset);
// Counts moved bytes; sends TransferStatus when at least 100 ms passed since the last report.
void transfer_status_add(TransferStatus& status, std::uint64_t bytes, const EventSender& sender);

}  // namespace quillon::engine
