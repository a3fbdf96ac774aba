#include "engine/sftp/detail/ssh_wire.hpp"

#include <sodium.h>

#include "core/base64.hpp"

namespace quillon::engine::sftp::detail {

std::optional<SecretBytes> base64_decode(std::string_view text) {
  SecretBytes out(core::base64_decoded_size_bound(text.size()));
  const auto length = core::base64_decode_to(
      text, {core::Base64Alphabet::Standard, core::Base64Padding::Required, true}, out.data());
  if (!length) return std::nullopt;
  out.resize(*length);
  return out;
}

namespace {

SecretString openssh_armour(std::span<const std::uint8_t> container) {
  constexpr std::size_t kLineWidth = 70;
  SecretBytes encoded(core::base64_encoded_size(container.size()));
  core::base64_encode_to(container, reinterpret_cast<char*>(encoded.data()));
  const std::string_view b64 = as_text(encoded);

  SecretBytes text;
  text.reserve(kOpensshBegin.size() + kOpensshEnd.size() + b64.size() + b64.size() / kLineWidth +
               4);
  WireWriter w(text);
  w.raw(as_bytes(kOpensshBegin));
  w.raw(as_bytes("\n"));
  for (std::size_t pos = 0; pos < b64.size(); pos += kLineWidth) {
    w.raw(as_bytes(b64.substr(pos, kLineWidth)));
    w.raw(as_bytes("\n"));
  }
  w.raw(as_bytes(kOpensshEnd));
  w.raw(as_bytes("\n"));
  return SecretString(as_text(text));
}

}  // namespace

SecretString openssh_private_key_text(std::string_view algorithm,
                                      std::span<const std::uint8_t> public_blob,
                                      std::span<const std::uint8_t> key_fields,
                                      std::string_view comment) {
  SecretBytes section;
  WireWriter w(section);
  std::uint32_t check = 0;
  randombytes_buf(&check, sizeof check);
  w.u32(check);
  w.u32(check);
  w.string(algorithm);
  w.raw(key_fields);
  w.string(comment);
  for (std::uint8_t pad = 1; section.size() % 8 != 0; ++pad) section.push_back(pad);

  SecretBytes container;
  WireWriter c(container);
  c.raw(as_bytes(kOpensshMagic));
  c.string("none");  // cipher
  c.string("none");  // key derivation
  c.string("");      // its options
  c.u32(1);          // number of keys
  c.string(public_blob);
  c.string(section);
  return openssh_armour(container);
}

}  // namespace quillon::engine::sftp::detail
