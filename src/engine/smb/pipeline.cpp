#include "engine/smb/pipeline.hpp"

#include <algorithm>

namespace quillon::engine::smb {

namespace {

// The bytes a transfer keeps in flight: enough to cover the round trip on a fast link.
constexpr std::uint64_t kBytesInFlight = 8 * 1024 * 1024;

// Whether a request of this payload may go now: the first one always does (its length is cut
// to the credits in hand), the others only while the balance pays for them whole.
bool credits_allow(const SmbSession& session, std::uint64_t payload, bool first) {
  return first || smb_credit_charge(session.multi_credit, payload) <= session.credits;
}

}  // namespace

std::size_t smb_pipeline_depth(std::uint32_t chunk) {
  const std::uint64_t depth = kBytesInFlight / std::max<std::uint32_t>(chunk, 1);
  return static_cast<std::size_t>(std::clamp<std::uint64_t>(depth, 2, 16));
}

// --- downloads -------------------------------------------------------------------------------

SmbReadPipeline::SmbReadPipeline(SmbSession& session, std::uint32_t tree, const FileId& file,
                                 std::uint64_t start, std::uint64_t end, std::size_t depth)
    : session_(session),
      tree_(tree),
      file_(file),
      next_offset_(start),
      end_(end),
      depth_(std::max<std::size_t>(depth, 1)) {}

Bytes SmbReadPipeline::spare() {
  if (spare_.empty()) return {};
  Bytes out = std::move(spare_.back());
  spare_.pop_back();
  return out;
}

SmbTask<void> SmbReadPipeline::receive_one() {
  std::vector<SmbSent> waiting;
  for (const auto& read : in_flight_) {
    if (!read.reply) waiting.push_back(read.sent);
  }
  auto reply = co_await smb_receive_reply(session_, waiting, spare());
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  for (auto& read : in_flight_) {
    if (read.sent.message_id == reply->message_id) {
      read.reply = std::move(*reply);
      break;
    }
  }
  co_return SmbResult<void>{};
}

SmbTask<SmbReadData> SmbReadPipeline::next(std::uint32_t chunk, Bytes space) {
  if (space.capacity() != 0) spare_.push_back(std::move(space));
  for (;;) {
    while (in_flight_.size() < depth_ && next_offset_ < end_) {
      std::uint32_t length =
          static_cast<std::uint32_t>(std::min<std::uint64_t>(end_ - next_offset_, chunk));
      const bool first = in_flight_.empty();
      if (!credits_allow(session_, length, first)) break;
      if (first) length = smb_credit_limited_length(session_, length);
      auto sent =
          co_await smb_send_request(session_, command::kRead, tree_,
                                    smb_read_body(file_, next_offset_, length), ByteSpan{}, length);
      if (!sent) co_return std::unexpected(std::move(sent.error()));
      in_flight_.push_back(Read{
          .sent = *sent, .offset = next_offset_, .length = length, .stale = false, .reply = {}});
      next_offset_ += length;
    }
    if (in_flight_.empty()) co_return SmbReadData{};
    while (!in_flight_.front().reply) {
      if (auto got = co_await receive_one(); !got)
        co_return std::unexpected(std::move(got.error()));
    }
    Read front = std::move(in_flight_.front());
    in_flight_.pop_front();
    if (front.stale) {
      spare_.push_back(std::move(front.reply->message));
      continue;
    }
    auto data = smb_read_result(std::move(*front.reply), front.length);
    if (data && !data->empty() && data->size() < front.length) {
      // The READs after a short piece were asked from the wrong place: their data is dropped
      // and reading goes on right after the piece.
      for (auto& read : in_flight_) read.stale = true;
      next_offset_ = front.offset + data->size();
    }
    co_return data;
  }
}

SmbTask<void> SmbReadPipeline::drain() {
  while (std::any_of(in_flight_.begin(), in_flight_.end(),
                     [](const Read& read) { return !read.reply; })) {
    if (auto got = co_await receive_one(); !got) co_return std::unexpected(std::move(got.error()));
  }
  in_flight_.clear();
  co_return SmbResult<void>{};
}

// --- uploads ---------------------------------------------------------------------------------

SmbWritePipeline::SmbWritePipeline(SmbSession& session, std::uint32_t tree, const FileId& file,
                                   std::size_t depth)
    : session_(session), tree_(tree), file_(file), depth_(std::max<std::size_t>(depth, 1)) {}

std::shared_ptr<Bytes> SmbWritePipeline::buffer(std::size_t size) {
  std::shared_ptr<Bytes> out;
  if (!spare_.empty()) {
    out = std::move(spare_.back());
    spare_.pop_back();
  } else {
    out = std::make_shared<Bytes>();
  }
  if (out->size() < size) out->resize(size);
  return out;
}

SmbTask<bool> SmbWritePipeline::receive_one() {
  std::vector<SmbSent> waiting;
  waiting.reserve(in_flight_.size());
  for (const auto& write : in_flight_) waiting.push_back(write.sent);
  auto reply = co_await smb_receive_reply(session_, waiting, std::move(reply_space_));
  if (!reply) co_return std::unexpected(std::move(reply.error()));
  const auto done = std::find_if(in_flight_.begin(), in_flight_.end(), [&](const Write& write) {
    return write.sent.message_id == reply->message_id;
  });
  const std::uint32_t length = done->length;
  spare_.push_back(std::move(done->data));
  in_flight_.erase(done);
  auto written = smb_write_result(*reply);
  reply_space_ = std::move(reply->message);
  if (!written) co_return std::unexpected(std::move(written.error()));
  co_return *written == length;
}

SmbTask<SmbWritePipeline::Room> SmbWritePipeline::room(std::uint32_t chunk) {
  while (!in_flight_.empty() &&
         (in_flight_.size() >= depth_ || !credits_allow(session_, chunk, false))) {
    auto done = co_await receive_one();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!*done) co_return Room{.length = 0, .ok = false};
  }
  co_return Room{.length = smb_credit_limited_length(session_, chunk), .ok = true};
}

SmbTask<void> SmbWritePipeline::send(std::uint64_t offset, std::shared_ptr<Bytes> data,
                                     std::uint32_t length) {
  const Bytes head = smb_write_head(file_, offset, length);
  auto sent = co_await smb_send_request(session_, command::kWrite, tree_, head,
                                        ByteSpan(data->data(), length), length);
  if (!sent) co_return std::unexpected(std::move(sent.error()));
  in_flight_.push_back(Write{.sent = *sent, .length = length, .data = std::move(data)});
  co_return SmbResult<void>{};
}

SmbTask<bool> SmbWritePipeline::finish() {
  while (!in_flight_.empty()) {
    auto done = co_await receive_one();
    if (!done) co_return std::unexpected(std::move(done.error()));
    if (!*done) co_return false;
  }
  co_return true;
}

SmbTask<void> SmbWritePipeline::drain() {
  while (!in_flight_.empty()) {
    auto done = co_await receive_one();
    // A refusal of one WRITE leaves the stream as it was; anything else ends the drain.
    if (!done && done.error().kind != SmbError::Kind::Status) {
      co_return std::unexpected(std::move(done.error()));
    }
  }
  co_return SmbResult<void>{};
}

}  // namespace quillon::engine::smb
