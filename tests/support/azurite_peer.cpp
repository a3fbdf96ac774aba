#include "support/azurite_peer.hpp"

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/hmac.h>

#include <stdexcept>

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

fs::path azurite_program() {
  const fs::path installed =
      fs::path(QUILLON_SOURCE_DIR) / "tests/support/npm/node_modules/.bin/azurite-blob";
  if (fs::exists(installed)) return installed;
  if (auto found = find_program("azurite-blob")) return *found;
  throw std::runtime_error(
      "azurite-blob is not installed: run scripts/install-deps.sh (npm folder tests/support/npm)");
}

}  // namespace

AzuritePeer::AzuritePeer() {
  PeerLaunch peer_launch;
  peer_launch.name = "azurite";
  peer_launch.program = azurite_program();
  peer_launch.configure = [](const fs::path& dir, std::uint16_t port) {
    return std::vector<std::string>{"--blobHost", "127.0.0.1",
                                    "--blobPort", std::to_string(port),
                                    "--location", (dir / "data").string(),
                                    "--silent"};
  };
  // Node loads Azurite's few thousand modules before it listens: at a load average of 40 that
  // took over 30 s while four other tests started their own Azurite beside it.
  peer_launch.start_timeout = std::chrono::milliseconds(120000);
  server_ = std::make_unique<PeerServer>(std::move(peer_launch));
}

std::string AzuritePeer::account_url() const {
  return fmt::format("http://{}:{}/{}", host(), port(), kAccount);
}

std::string AzuritePeer::account_sas() {
  const std::string key_text = kKey;
  std::string key(key_text.size(), '\0');
  const int n = EVP_DecodeBlock(reinterpret_cast<unsigned char*>(key.data()),
                                reinterpret_cast<const unsigned char*>(key_text.data()),
                                static_cast<int>(key_text.size()));
  key.resize(static_cast<std::size_t>(n) - 2);  // the key text ends in "=="
  const std::string version = "2021-12-02";
  const std::string expiry = "2099-01-01T00:00:00Z";
  const std::string text =
      fmt::format("{}\nrwdlac\nb\nsco\n\n{}\n\n\n{}\n\n", kAccount, expiry, version);
  unsigned char digest[EVP_MAX_MD_SIZE];
  unsigned int length = 0;
  HMAC(EVP_sha256(), key.data(), static_cast<int>(key.size()),
       reinterpret_cast<const unsigned char*>(text.data()), text.size(), digest, &length);
  std::string sig(4 * ((length + 2) / 3), '\0');
  EVP_EncodeBlock(reinterpret_cast<unsigned char*>(sig.data()), digest, static_cast<int>(length));
  std::string escaped;
  for (char c : sig) {
    if (c == '+')
      escaped += "%2B";
    else if (c == '/')
      escaped += "%2F";
    else if (c == '=')
      escaped += "%3D";
    else
      escaped += c;
  }
  return fmt::format("sv={}&ss=b&srt=sco&sp=rwdlac&se={}&sig={}", version,
                     "2099-01-01T00%3A00%3A00Z", escaped);
}

}  // namespace quillon::test
