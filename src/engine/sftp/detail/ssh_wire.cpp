#include "engine/sftp/detail/ssh_wire.hpp"

#include <sodium.h>

namespace quillon::engine::sftp::detail {

std::optional<SecretBytes> base64_decode(std::string_view text) {
  SecretBytes out(text.size() / 4 * 3 + 3);
  std::size_t length = 0;
  const char* end = nullptr;
  if (sodium_base642bin(out.data(), out.size(), text.data(), text.size(), " \t\r\n", &length, &end,
                        sodium_base64_VARIANT_ORIGINAL) != 0 ||
      end != text.data() + text.size()) {
    return std::nullopt;
  }
  out.resize(length);
  return out;
}

namespace {

SecretString openssh_armour(std::span<const std::uint8_t> container) {
  constexpr std::size_t kLineWidth = 70;
  SecretBytes encoded(sodium_base64_ENCODED_LEN(container.size(), sodium_base64_VARIANT_ORIGINAL));
  sodium_bin2base64(reinterpret_cast<char*>(encoded.data()), encoded.size(), container.data(),
                    container.size(), sodium_base64_VARIANT_ORIGINAL);
  const std::string_view b64 = as_text(encoded).substr(0, encoded.size() - 1);  // no NUL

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
