// The SMB backend against a scripted server that misbehaves where Samba never does: READ
// replies that end a file early, carry more than was asked or point outside themselves,
// messages answering no request, broken frames, credits withheld, and malformed folder
// listings. Each ends with a clear error and without hanging; a download that stops early
// keeps what arrived for a later resume. Beside them, the order and sizes of a download's READs.
#include <fmt/format.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <mutex>

#include "core/server.hpp"
#include "engine/smb/backend.hpp"
#include "engine/smb/message.hpp"
#include "net_test_harness.hpp"
#include "support/fake_smb_server.hpp"
#include "support/temp_dir.hpp"

namespace quillon::engine::smb {
namespace {

namespace fs = std::filesystem;
using net_testing::NetHarness;
using test::FakeSmbAction;
using test::FakeSmbRequest;
using test::FakeSmbScript;
using test::FakeSmbServer;
using ::testing::Contains;
using ::testing::HasSubstr;

// A READ or WRITE of one chunk is the largest the fake server takes unless a test announces
// another limit, so offsets such as kChunk and 2 * kChunk below are where a download's READs
// begin.
constexpr std::uint32_t kChunk = 1 << 20;  // the fake server's read and write limit

// Fills the buffer from a xorshift generator with a fixed seed, so every run gets the same bytes
// and a longer pattern begins with the shorter one. The bytes don't repeat from chunk to chunk, so
// a chunk written at the wrong offset shows up in the comparison. The seed must not be zero, as a
// zero state would stay zero.
Bytes pattern(std::size_t size) {
  Bytes out(size);
  std::uint32_t x = 2463534242u;
  for (auto& b : out) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    b = static_cast<std::uint8_t>(x);
  }
  return out;
}

// Wraps one whole message in a frame whose length prefix is computed here. A test that wants a
// wrong prefix therefore has to frame the message itself and alter the result.
FakeSmbAction send(Bytes message, bool hang_up = false) {
  return {{FakeSmbServer::frame(message)}, hang_up};
}

// One harness and one backend serve a whole test, while the looping tests start a new server for
// each case. connect() may thus be called on a backend that still holds the session of the case
// before.
class SmbHostileServer : public ::testing::Test {
 protected:
  // A failed ASSERT returns from this helper alone, so callers wrap it in ASSERT_NO_FATAL_FAILURE;
  // otherwise the test would go on without a connection.
  void connect(const FakeSmbServer& server) {
    core::Server site;
    site.protocol = core::kProtocolSmb;
    site.host = "127.0.0.1";
    site.port = server.port();
    core::Credentials credentials;
    credentials.logon_type = core::LogonType::Anonymous;
    h_.new_command();
    ASSERT_EQ(h_.run(backend_.connect(h_.ctx, site, credentials)), CommandResult::Ok)
        << h_.log_text();
  }
  // Moves /share/file from or to the local file.
  CommandResult transfer(const fs::path& local, bool upload, bool resume) {
    TransferRequest r;
    r.local_path = local.string();
    r.remote_dir = *core::server_path_parse("/share", core::ServerType::Unix);
    r.remote_name = "file";
    r.settings.upload = upload;
    r.settings.resume = resume;
    r.partial_mark = "/share/file of this test";  // as the engine marks a download's file
    h_.new_command();
    return h_.run(backend_.transfer(h_.ctx, r), std::chrono::seconds(30));
  }
  // Without resume the download starts from byte 0, whatever the local file holds.
  CommandResult download(const fs::path& local, bool resume = false) {
    return transfer(local, false, resume);
  }

  // Members are destroyed in reverse order, so the backend goes before the harness whose context
  // its commands ran with. Keep the harness first.
  NetHarness h_;
  SmbBackend backend_;
  test::TempDir local_;
};

using ReadHook = std::function<FakeSmbAction(const FakeSmbRequest&)>;

// A script serving `file` that answers the first READ at `offset` with `bad`.
FakeSmbScript bad_read_at(Bytes file, std::uint64_t offset, ReadHook bad) {
  // The flag sits behind a shared pointer because the hook is stored as a std::function, which may
  // be copied: each copy must see the same flag, and an atomic itself can't be copied.
  auto fired = std::make_shared<std::atomic<bool>>(false);
  return FakeSmbScript{
      .file = std::move(file),
      .hook = [=](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
        // The exchange comes last, so the flag is spent by a READ at this offset and not by other
        // requests. Returning nullopt leaves the request to the server's own answer, and so a
        // second READ at the same offset gets the real data.
        if (r.command() != command::kRead || r.read_offset() != offset || fired->exchange(true)) {
          return std::nullopt;
        }
        return bad(r);
      }};
}

TEST_F(SmbHostileServer, BadReadRepliesFailTheDownloadCleanly) {
  const Bytes file = pattern(3 * kChunk);
  // The bytes the READ asked for, plus extra ones that follow them in the file. The file's third
  // chunk leaves room for these: a READ of 1 MiB at 1 MiB with one extra byte ends at 2 MiB + 1,
  // still inside the 3 MiB.
  const auto data_of = [&file](const FakeSmbRequest& r, std::size_t extra = 0) {
    return ByteSpan(file).subspan(r.read_offset(), r.read_length() + extra);
  };
  struct Case {
    std::string name;
    ReadHook hook;
    std::string error;  // the text after "The download failed: "
    bool keeps_session = false;
  };
  const std::string truncated_text(kReplyTruncated);
  const std::string not_smb2 = "the server sent a message that isn't SMB 2";
  const Case cases[] = {
      {"data past the length asked for",
       [&](const FakeSmbRequest& r) {
         // The reply is consistent in itself, with one byte more than requested. Comparing its
         // length with the request's is what catches it; checking it against the message's bounds
         // would not.
         return send(FakeSmbServer::reply(r, 0, FakeSmbServer::read_body(data_of(r, 1))));
       },
       "the server sent more data than was asked for"},
      {"data offset inside the header",
       [&](const FakeSmbRequest& r) {
         // Data offsets count from the start of the message, whose header takes 64 bytes, so 16
         // points back into the header although offset and length both lie within the message.
         return send(FakeSmbServer::reply(r, 0, FakeSmbServer::read_body(data_of(r), 16)));
       },
       truncated_text},
      {"data length past the message",
       [&](const FakeSmbRequest& r) {
         Bytes body = FakeSmbServer::read_body(data_of(r).first(100));
         // The length field at byte 4 of the body is overwritten after the body was built with 100
         // bytes, so the reply claims the full READ length and holds 100.
         set_u32(body, 4, r.read_length());
         return send(FakeSmbServer::reply(r, 0, body));
       },
       truncated_text},
      {"messages answering no request without end",
       [&](const FakeSmbRequest& r) {
         FakeSmbAction action;
         Bytes stray = FakeSmbServer::reply(r, 0, FakeSmbServer::error_body());
         // Byte 24 of the header begins the message id. Adding 1000 gives an id that no request in
         // flight has, so the client skips the message. The real reply isn't sent at all: without
         // a limit on skipped messages, reached here within 500, the download would go on waiting.
         set_u32(stray, 24, static_cast<std::uint32_t>(r.message_id() + 1000));
         for (int i = 0; i < 500; ++i) action.raw.push_back(FakeSmbServer::frame(stray));
         return action;
       },
       "the server sent too many messages that answer no request"},
      {"interim replies without end",
       [&](const FakeSmbRequest& r) {
         FakeSmbAction action;
         Bytes pending = FakeSmbServer::reply(r, status::kPending, FakeSmbServer::error_body());
         // The async flag together with STATUS_PENDING makes this an interim reply. It carries the
         // right message id, yet it must count toward the same limit as stray messages, or a
         // server could put off the answer forever.
         set_u32(pending, 16, kFlagServerToRedir | kFlagAsync);
         for (int i = 0; i < 500; ++i) action.raw.push_back(FakeSmbServer::frame(pending));
         return action;
       },
       "the server sent too many messages that answer no request"},
      {"header cut short",
       [&](const FakeSmbRequest& r) {
         Bytes m = FakeSmbServer::reply(r, 0, FakeSmbServer::read_body(data_of(r)));
         // The cut comes before send() frames the message, so the prefix honestly says 40 bytes.
         // The frame arrives complete, and the refusal has to come from 40 being less than the
         // 64-byte header.
         m.resize(40);
         return send(m);
       },
       not_smb2},
      {"SMB 1 reply",
       [&](const FakeSmbRequest& r) {
         Bytes m = FakeSmbServer::reply(r, 0, FakeSmbServer::read_body(data_of(r)));
         // The first byte of an SMB 2 message is 0xFE; 0xFF is that of SMB 1. The rest of the
         // reply stays valid.
         m[0] = 0xFF;
         return send(m);
       },
       not_smb2},
      {"frame longer than what follows",
       [&](const FakeSmbRequest& r) {
         Bytes m = FakeSmbServer::frame(FakeSmbServer::reply(r, 0, FakeSmbServer::read_body({})));
         // Bytes 1 to 3 of the prefix are the length, highest byte first, so this announces at
         // least 0xFF0000 bytes, nearly 16 MiB. Hanging up after the short message ends the
         // client's wait for the rest.
         m[1] = 0xFF;
         return FakeSmbAction{{m}, true};
       },
       "the server closed the connection"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmbServer server(bad_read_at(file, kChunk, c.hook));
    ASSERT_NO_FATAL_FAILURE(connect(server));
    const auto local = local_ / "copy";
    // The file of the case before would otherwise still be there and blur the size check below.
    // Removing a file that doesn't exist is no error.
    fs::remove(local);
    h_.clear_events();
    const auto started = std::chrono::steady_clock::now();
    EXPECT_NE(download(local), CommandResult::Ok);
    // The bound is well under the 30 seconds transfer() allows, so a download that ends just by
    // running out of time fails here.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::seconds(10));
    // Log lines start with their kind: 1 for an error, 0 for a status line. A substring is matched
    // because the reason can go on, as with the system's text after a closed connection.
    EXPECT_THAT(h_.log_lines(), Contains(HasSubstr("1 The download failed: " + c.error)))
        << h_.log_text();
    // Only the first chunk reached the local file; nothing of the bad reply did.
    if (fs::exists(local)) {
      EXPECT_LE(fs::file_size(local), kChunk);
    }
    // After such a reply the stream can't be relied on for further requests, so the session has to
    // go. The next test shows the contrast, where a well-formed but early end leaves it standing.
    EXPECT_FALSE(backend_.is_connected());
  }
}

// The server has announced 3 MiB + 5 bytes and then ends the file at the READ at 2 MiB, in either
// of two forms: a successful reply without data, or the end-of-file status. Both must give the
// line "at byte 2097152 of 3145733".
TEST_F(SmbHostileServer, FileEndingBeforeItsSizeFailsAndKeepsThePartialForResume) {
  const Bytes file = pattern(3 * kChunk + 5);
  struct Case {
    std::string name;
    std::uint32_t status;
  };
  const Case cases[] = {
      {"empty READ", status::kSuccess},
      {"end of file", status::kEndOfFile},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmbServer server(bad_read_at(file, 2 * kChunk, [&](const FakeSmbRequest& r) {
      const Bytes body =
          c.status == status::kSuccess ? FakeSmbServer::read_body({}) : FakeSmbServer::error_body();
      return send(FakeSmbServer::reply(r, c.status, body));
    }));
    ASSERT_NO_FATAL_FAILURE(connect(server));
    const auto local = local_ / "copy";
    fs::remove(local);
    h_.clear_events();
    EXPECT_EQ(download(local), CommandResult::Failed);
    EXPECT_THAT(h_.log_lines(),
                Contains(fmt::format("1 The download failed: the server ended the file at byte "
                                     "{} of {}",
                                     2 * kChunk, file.size())))
        << h_.log_text();
    ASSERT_TRUE(fs::exists(local));
    // The size must be exact, since a resume continues from it. If the READ at 3 MiB was in flight
    // too, its five bytes must not be written behind the gap, or the resume would start past
    // missing data.
    ASSERT_EQ(fs::file_size(local), 2 * kChunk);
    EXPECT_TRUE(test::read_file(local) == std::string(file.begin(), file.begin() + 2 * kChunk));

    // The session stays; a resume fetches the rest.
    ASSERT_TRUE(backend_.is_connected());
    // The hook has fired once, so the READ at 2 MiB that starts the resume gets the server's own
    // answer. Clearing the events keeps the earlier error line out of what follows.
    h_.clear_events();
    EXPECT_EQ(download(local, true), CommandResult::Ok) << h_.log_text();
    EXPECT_THAT(h_.log_lines(), Contains(fmt::format("0 Resuming from byte {}", 2 * kChunk)));
    EXPECT_TRUE(test::read_file(local) == std::string(file.begin(), file.end()));
  }
}

TEST_F(SmbHostileServer, StingyCreditsShrinkReadsInsteadOfOverdrawing) {
  const Bytes file = pattern(kChunk + 3);
  // The hook runs on the server's side while the test runs the client, so what both touch is read
  // and written under this mutex.
  std::mutex mutex;
  std::vector<std::uint32_t> lengths;
  // One credit back for every reply: once the sign-in's few are spent, a READ may ask for
  // one credit's worth only.
  FakeSmbServer server(
      FakeSmbScript{.file = file,
                    .hook = [&](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
                      if (r.command() == command::kRead) {
                        std::lock_guard lock(mutex);
                        lengths.push_back(r.read_length());
                      }
                      return std::nullopt;
                    },
                    .credits = 1});
  ASSERT_NO_FATAL_FAILURE(connect(server));
  const auto local = local_ / "copy";
  ASSERT_EQ(download(local), CommandResult::Ok) << h_.log_text();
  EXPECT_TRUE(test::read_file(local) == std::string(file.begin(), file.end()));
  std::lock_guard lock(mutex);
  // The file is 16 credits' worth, at 65536 bytes each, and 3 bytes. With every READ at one credit
  // that makes 17; if the first could still spend two credits, it makes 1 + 14 + 1 = 16.
  ASSERT_GE(lengths.size(), 16u);  // never one READ for the whole MiB
  // Starts at the second READ, because the first may still draw on credits left from signing in.
  for (std::size_t i = 1; i < lengths.size(); ++i) EXPECT_LE(lengths[i], kCreditUnit) << i;
}

// The READs of a download stay in flight together: the server holds back its answer to the
// first until the second has arrived, then answers both, the later first. The file still
// comes out whole and in order.
TEST_F(SmbHostileServer, ReadsStayInFlightAndLandInTheFilesOrder) {
  const Bytes file = pattern(3 * kChunk + 7);
  std::mutex mutex;
  std::optional<FakeSmbRequest> held;
  std::vector<std::uint64_t> offsets;
  const auto answer = [&file](const FakeSmbRequest& r) {
    // The last READ may ask past the end, so its data is cut to what is left: 7 bytes at 3 MiB.
    // The subtraction is unsigned and needs an offset no greater than the file size.
    const auto take = std::min<std::uint64_t>(r.read_length(), file.size() - r.read_offset());
    return FakeSmbServer::frame(FakeSmbServer::reply(
        r, 0, FakeSmbServer::read_body(ByteSpan(file).subspan(r.read_offset(), take))));
  };
  FakeSmbServer server(FakeSmbScript{
      .file = file, .hook = [&](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
        if (r.command() != command::kRead) return std::nullopt;
        std::lock_guard lock(mutex);
        offsets.push_back(r.read_offset());
        if (r.read_offset() == 0) {
          held = r;
          // An empty action keeps silent, unlike nullopt, which would let the server answer. A
          // client that waited for this reply before sending its next READ would get no further.
          return FakeSmbAction{};
        }
        if (held) {
          // The later READ's answer stands first and goes out first. Both are built before the
          // reset, as the second is made from the held request.
          FakeSmbAction both{{answer(r), answer(*held)}};
          held.reset();
          return both;
        }
        return std::nullopt;
      }});
  ASSERT_NO_FATAL_FAILURE(connect(server));
  // Shortens the wait for a client that doesn't send its second READ, so that the test fails by
  // the client's own timeout.
  core::options_set_int(*h_.options, core::OptionId::Timeout, 5);
  const auto local = local_ / "copy";
  ASSERT_EQ(download(local), CommandResult::Ok) << h_.log_text();
  EXPECT_TRUE(test::read_file(local) == std::string(file.begin(), file.end()));
  std::lock_guard lock(mutex);
  // Each offset appears once and in file order: replies that arrive out of order must not lead to
  // a repeated READ.
  EXPECT_EQ(offsets, (std::vector<std::uint64_t>{0, kChunk, 2 * kChunk, 3 * kChunk}));
  EXPECT_TRUE(backend_.is_connected());
}

// The first download of a connection that holds a whole read limit (here 4 MiB) starts with one
// READ of that limit at the file's last byte; the file itself, and every later download on the
// connection, goes in the pipelined 1 MiB READs.
TEST_F(SmbHostileServer, AConnectionsFirstLargeDownloadFirstReadsTheWholeLimitAtTheEnd) {
  constexpr std::uint32_t kLimit = 4 * kChunk;
  const Bytes file = pattern(kLimit + 2 * kChunk + 5);
  std::mutex mutex;
  std::vector<std::pair<std::uint64_t, std::uint32_t>> reads;
  FakeSmbServer server(FakeSmbScript{
      .file = file, .hook = [&](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
        if (r.command() == command::kNegotiate) {
          // Announcing LARGE_MTU matters as much as the limit: without it a request is held to one
          // credit, 65536 bytes, and neither the 4 MiB READ nor the 1 MiB ones could be sent.
          const Bytes body =
              FakeSmbServer::negotiate_body(dialect::kSmb210, 0x4 /* LARGE_MTU */, kLimit, kChunk);
          return FakeSmbAction{{FakeSmbServer::frame(FakeSmbServer::reply(r, 0, body))}};
        }
        if (r.command() == command::kRead) {
          std::lock_guard lock(mutex);
          reads.emplace_back(r.read_offset(), r.read_length());
        }
        return std::nullopt;
      }});
  ASSERT_NO_FATAL_FAILURE(connect(server));
  std::vector<std::pair<std::uint64_t, std::uint32_t>> whole;
  for (std::uint32_t i = 0; i < 6; ++i) whole.emplace_back(i * kChunk, kChunk);
  // The last READ asks for exactly the 5 bytes left, as the client cuts it to the file size.
  whole.emplace_back(6 * kChunk, 5);
  auto first = whole;
  // The file has 6291461 bytes, so this READ asks for 4 MiB at 6291460 and one byte is there to
  // return. That byte must not disturb the file, which is compared as a whole below.
  first.insert(first.begin(), {file.size() - 1, kLimit});
  for (const auto& expected : {first, whole}) {
    {
      // The lock is given up before the download starts. Held any longer, it would block the hook
      // at the first READ and the download with it.
      std::lock_guard lock(mutex);
      reads.clear();
    }
    const auto local = local_ / "copy";
    ASSERT_EQ(download(local), CommandResult::Ok) << h_.log_text();
    EXPECT_TRUE(test::read_file(local) == std::string(file.begin(), file.end()));
    std::lock_guard lock(mutex);
    EXPECT_EQ(reads, expected);
  }
}

// The WRITEs of an upload stay in flight together in the same way, and every reply is
// checked: a WRITE answered with a shorter count fails the upload.
TEST_F(SmbHostileServer, WritesStayInFlightAndEachCountIsChecked) {
  const Bytes file = pattern(3 * kChunk + 7);
  const auto source = local_ / "source";
  test::write_file(source, std::string(file.begin(), file.end()));
  // Builds a WRITE reply: the structure size 17, a reserved field, the count of bytes written, and
  // two zero fields. The count is a parameter so that a reply can claim less than was stored.
  const auto write_reply = [](const FakeSmbRequest& r, std::uint32_t count) {
    Bytes body;
    put_u16(body, 17);
    put_u16(body, 0);
    put_u32(body, count);
    put_u32(body, 0);
    put_u32(body, 0);
    return FakeSmbServer::frame(FakeSmbServer::reply(r, 0, body));
  };
  for (const bool short_count : {false, true}) {
    SCOPED_TRACE(short_count);
    // Declared ahead of the server, whose hook refers to them, so they are still there when the
    // server is destroyed at the end of each round.
    std::mutex mutex;
    std::optional<FakeSmbRequest> held;
    bool shortened = false;
    Bytes stored(file.size(), 0);
    const auto store = [&stored](const FakeSmbRequest& r) {
      const ByteSpan body = r.body();
      const std::uint32_t length = le32(body, 4);
      const std::uint64_t offset = le64(body, 8);
      // This offset counts from the start of the message, not of the body, hence the copy from
      // r.message. The data is stored in full even when the reply then reports a smaller count.
      const std::size_t data_at = le16(body, 2);
      std::copy_n(r.message.begin() + static_cast<std::ptrdiff_t>(data_at), length,
                  stored.begin() + static_cast<std::ptrdiff_t>(offset));
      return length;
    };
    FakeSmbServer server(
        FakeSmbScript{.hook = [&](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
          if (r.command() != command::kWrite) return std::nullopt;
          std::lock_guard lock(mutex);
          const std::uint32_t length = store(r);
          if (le64(r.body(), 8) == 0) {
            held = r;
            return FakeSmbAction{};
          }
          // The WRITE that carries the third MiB's first byte, wherever it starts: a local read
          // may come back short of a chunk (one that stops at a page boundary of its buffer),
          // and every WRITE after it then starts off the MiB marks.
          const std::uint64_t offset = le64(r.body(), 8);
          // The range is half open, so one WRITE matches: one that ends exactly at 2 MiB doesn't,
          // and the next does. A 1 MiB WRITE at 2093056 covers up to 3141632 and so holds byte
          // 2097152.
          const bool carries_mark = offset <= 2 * kChunk && 2 * kChunk < offset + length;
          const std::uint32_t count = short_count && carries_mark ? length - 1 : length;
          shortened = shortened || count != length;
          if (held) {
            // The held WRITE is answered with its own length, read again from its body, since
            // count belongs to the current request. Short counts thus stay with the WRITE that
            // carries the mark.
            FakeSmbAction both{{write_reply(r, count), write_reply(*held, le32(held->body(), 4))}};
            held.reset();
            return both;
          }
          return FakeSmbAction{{write_reply(r, count)}};
        }});
    ASSERT_NO_FATAL_FAILURE(connect(server));
    core::options_set_int(*h_.options, core::OptionId::Timeout, 5);
    h_.clear_events();
    const auto result = transfer(source, true, false);
    if (short_count) {
      EXPECT_EQ(result, CommandResult::Failed);
      EXPECT_THAT(h_.log_lines(), Contains("1 The server wrote less than it was sent"))
          << h_.log_text();
      std::lock_guard lock(mutex);
      // Proves that the short reply was really sent, so the failure above isn't put down to it by
      // mistake.
      EXPECT_TRUE(shortened);
    } else {
      ASSERT_EQ(result, CommandResult::Ok) << h_.log_text();
      std::lock_guard lock(mutex);
      EXPECT_TRUE(stored == file);
    }
    // The session stands in both rounds: a short count is a well-formed reply and fails the
    // upload, not the connection.
    EXPECT_TRUE(backend_.is_connected());
  }
}

TEST_F(SmbHostileServer, MalformedListingsFailCleanly) {
  // The first four bytes of an entry are the distance to the next one, zero in the last entry.
  const auto with_next = [](Bytes entry, std::uint32_t next) {
    set_u32(entry, 0, next);
    return entry;
  };
  // The second entry is appended directly behind the first, so the 80 has to match where it
  // starts.
  Bytes two = FakeSmbServer::directory_entry(u"first", 80);
  put_bytes(two, FakeSmbServer::directory_entry(u"second", 0));
  Bytes then_junk = FakeSmbServer::directory_entry(u"only", 0);
  put_bytes(then_junk, Bytes(40, 0xEE));
  struct Case {
    std::string name;
    std::vector<Bytes> buffers;
    std::string error;                 // empty: the listing succeeds
    std::vector<std::string> names{};  // what it lists
  };
  const std::string truncated_text(kReplyTruncated);
  // The name length counts bytes of UTF-16, two to a letter here: 3 bytes of "ab" give "a", while
  // 400 runs past the buffer. An empty buffer in a successful reply is an error, not an empty
  // folder, and 40 bytes are less than an entry's fixed part.
  const Case cases[] = {
      {"two entries", {two}, "", {"first", "second"}},
      {"a zero next offset ends the entries", {then_junk}, "", {"only"}},
      {"next entry past the buffer",
       {with_next(FakeSmbServer::directory_entry(u"a", 0), 4000)},
       truncated_text},
      {"name past the buffer", {FakeSmbServer::directory_entry(u"a", 0, 400)}, truncated_text},
      {"an odd name length drops the trailing byte",
       {FakeSmbServer::directory_entry(u"ab", 0, 3)},
       "",
       {"a"}},
      {"empty buffer", {Bytes{}}, truncated_text},
      {"fixed part cut short", {Bytes(40, 0)}, truncated_text},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FakeSmbServer server(FakeSmbScript{.listing = c.buffers});
    ASSERT_NO_FATAL_FAILURE(connect(server));
    h_.clear_events();
    h_.new_command();
    const auto listed =
        h_.run(backend_.list(h_.ctx, *core::server_path_parse("/share", core::ServerType::Unix), "",
                             false, false, false));
    if (c.error.empty()) {
      ASSERT_TRUE(listed) << h_.log_text();
      std::vector<std::string> names;
      for (const auto& e : listed->entries) names.push_back(e.name);
      EXPECT_EQ(names, c.names);
    } else {
      ASSERT_FALSE(listed);
      EXPECT_THAT(h_.log_lines(), Contains("1 Could not list /share: " + c.error)) << h_.log_text();
    }
  }

  // A buffer placed past the end of the reply.
  FakeSmbServer server(
      FakeSmbScript{.hook = [](const FakeSmbRequest& r) -> std::optional<FakeSmbAction> {
        if (r.command() != command::kQueryDirectory) return std::nullopt;
        Bytes body;
        put_u16(body, 9);
        // The reply is 64 bytes of header and 9 of body, so an offset of 500 lies far outside its
        // 73 bytes. This needs a hook, since the listing field sets what the buffer holds and not
        // where the reply says it is.
        put_u16(body, 500);
        put_u32(body, 100);
        put_u8(body, 0);
        return send(FakeSmbServer::reply(r, 0, body));
      }});
  ASSERT_NO_FATAL_FAILURE(connect(server));
  h_.clear_events();
  h_.new_command();
  const auto listed = h_.run(backend_.list(
      h_.ctx, *core::server_path_parse("/share", core::ServerType::Unix), "", false, false, false));
  ASSERT_FALSE(listed);
  EXPECT_THAT(h_.log_lines(), Contains("1 Could not list /share: " + truncated_text))
      << h_.log_text();
}

}  // namespace
}  // namespace quillon::engine::smb
