// The SFTP client's readers: the channel's byte stream cut into packets (in pieces of any size),
// and VERSION, STATUS, NAME, ATTRS, HANDLE, DATA and limits replies read from them; the listing
// entries made of names; the server's host key blob; key files (read as far as they go without
// a passphrase); the known_hosts file. Attributes written again read back the same; a packet is
// never longer than the framer's limit.
#include <string>

#include "engine/sftp/host_key.hpp"
#include "engine/sftp/key_file.hpp"
#include "engine/sftp/listing_entry.hpp"
#include "engine/sftp/packet.hpp"
#include "entry_checks.hpp"
#include "fuzz_check.hpp"
#include "fuzz_input.hpp"
#include "storage/trust_store.hpp"

using namespace quillon;
using namespace quillon::engine::sftp;

namespace {

constexpr std::uint32_t kMaxPacket = 1u << 16;

void attributes_round_trip(const FileAttributes& attributes) {
  PacketWriter writer;
  write_attributes(writer, attributes);
  PacketReader reader(writer.body());
  const auto back = read_attributes(reader);
  FUZZ_CHECK(back && *back == attributes && reader.at_end());
}

void reply(const RawPacket& packet) {
  const auto payload = packet.payload();
  // Every reply but VERSION starts with the request id.
  const auto body = payload.size() >= 4 ? payload.subspan(4) : std::span<const std::uint8_t>{};
  switch (static_cast<PacketType>(packet.type)) {
    case PacketType::Version:
      (void)parse_version(payload);
      break;
    case PacketType::Status:
      if (auto status = parse_status(body)) (void)status_code_name(status->code);
      break;
    case PacketType::Name:
      if (auto names = parse_name(body)) {
        for (const auto& name : *names) {
          attributes_round_trip(name.attributes);
          for (const bool ignore_longname : {false, true}) {
            const auto entry = dir_entry_from_name(name, ignore_longname);
            // Sizes are unsigned on the wire: any 64-bit number is one.
            fuzz::check_time(entry.mtime);
            FUZZ_CHECK(entry.name == name.filename);
          }
        }
      }
      break;
    case PacketType::Attrs: {
      PacketReader reader(body);
      if (auto attributes = read_attributes(reader)) attributes_round_trip(*attributes);
      break;
    }
    case PacketType::Handle:
    case PacketType::Data: {
      PacketReader reader(body);
      if (auto bytes = reader.bytes()) FUZZ_CHECK(bytes->size() <= body.size());
      break;
    }
    case PacketType::ExtendedReply:
      (void)parse_limits(body);
      break;
    default:
      break;
  }
}

void stream(fuzz::FuzzInput& input) {
  PacketFramer framer(kMaxPacket);
  for (;;) {
    const std::string piece = input.text();
    if (piece.empty()) break;
    // Half the pieces come through the framer's own buffer, half through feed().
    if (piece.size() % 2 == 0) {
      framer.feed(std::span(reinterpret_cast<const std::uint8_t*>(piece.data()), piece.size()));
    } else {
      std::size_t done = 0;
      while (done < piece.size()) {
        const auto space = framer.space();
        if (space.empty()) break;
        const std::size_t n = std::min(space.size(), piece.size() - done);
        std::copy_n(piece.data() + done, n, space.data());
        framer.commit(n);
        done += n;
      }
    }
    while (auto next = framer.next()) {
      if (!*next) return;
      FUZZ_CHECK((*next)->bytes.size() <= kMaxPacket);
      FUZZ_CHECK(!(*next)->bytes.empty() && (*next)->bytes.front() == (*next)->type);
      reply(**next);
    }
  }
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::FuzzInput input(data, size);
  const std::uint8_t reader = input.byte();
  switch (reader % 4) {
    case 0:
      stream(input);
      break;
    case 1: {
      const std::string_view text = input.rest();
      (void)describe_host_key(text);
      // The known_hosts file: the keys it holds are written back as they were read.
      const auto keys = storage::known_hosts_parse(text);
      FUZZ_CHECK(storage::known_hosts_parse(storage::known_hosts_format(keys)) == keys);
      break;
    }
    case 2: {
      const std::string_view text = input.rest();
      (void)key_file_needs_passphrase(text);
      (void)decode_private_key(text, std::nullopt);
      break;
    }
    case 3:
      if (auto mode = parse_mode_text(input.rest())) (void)mode_text(*mode);
      break;
  }
  return 0;
}
