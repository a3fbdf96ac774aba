#pragma once
// Symmetrically encrypted integrity-protected data, version 1 (RFC 4880 section 5.13): AES in
// OpenPGP's CFB mode over a random prefix, the packets and the modification detection code, made
// and opened here; literal data packets; and compressed data (ZIP, ZLIB, BZip2) opened under a
// cap on what it may expand to.
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string>
#include <utility>

#include "engine/cloud/protondrive/crypto/packets.hpp"
#include "engine/cloud/protondrive/crypto/session_key.hpp"

namespace quillon::engine::cloud::protondrive {

// The whole packet (tag 18, version 1) holding the packets `inner`; a text for a session key
// that is not AES or a random generator that fails.
std::expected<Bytes, std::string> seal_protected_data(const SessionKey& session, ByteView inner);
// The packets inside a version 1 packet's body, after the modification detection code matched.
std::expected<Bytes, std::string> open_protected_data(const SessionKey& session, ByteView body);
// The same, decrypting the body where it stands (large blocks are not copied): where the inner
// packets start in `body` and how long they are.
std::expected<std::pair<std::size_t, std::size_t>, std::string> open_protected_data_in_place(
    const SessionKey& session, std::span<std::uint8_t> body);

// A literal data packet: binary, no file name, date 0, the data.
Bytes literal_packet(ByteView data);
// The data of a literal data packet's body.
std::expected<ByteView, std::string> literal_data(ByteView body);

// The packets inside a compressed data packet's body, at most `cap` bytes of them.
std::expected<Bytes, std::string> decompress(ByteView body, std::size_t cap);

}  // namespace quillon::engine::cloud::protondrive
