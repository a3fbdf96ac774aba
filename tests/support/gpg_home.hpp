#pragma once
// GnuPG in a private home folder for the OpenPGP interoperability tests: keys made and used
// there only, every run through an argument list with standard input, output and error in files
// of the folder, and the agent it started stopped at the end.
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "support/temp_dir.hpp"

namespace quillon::test {

// Why gpg cannot run here; none when it can.
std::optional<std::string> gpg_unavailable();

class GpgHome {
 public:
  GpgHome();
  ~GpgHome();
  GpgHome(const GpgHome&) = delete;
  GpgHome& operator=(const GpgHome&) = delete;

  struct Result {
    int status = -1;
    std::string out;           // standard output
    std::string err;           // standard error
    std::string status_lines;  // what --status-fd wrote
  };
  // gpg --batch --homedir ... with the arguments; `input` on standard input.
  Result run(const std::vector<std::string>& args, std::string_view input = {}) const;

  // A new key with a passphrase: primary `primary` ("ed25519", "rsa2048") that signs, with an
  // encryption subkey of `encryption` when not empty; its fingerprint.
  std::string make_key(const std::string& user_id, const std::string& primary,
                       const std::string& encryption, const std::string& passphrase) const;
  // Adds a subkey of the algorithm and usage ("ed25519", "sign"); the new subkey's fingerprint.
  std::string add_subkey(const std::string& fingerprint, const std::string& algorithm,
                         const std::string& usage, const std::string& passphrase) const;
  std::string export_secret(const std::string& fingerprint, const std::string& passphrase) const;
  std::string export_public(const std::string& fingerprint) const;

  const std::filesystem::path& dir() const { return dir_.path(); }
  std::filesystem::path file(const std::string& name) const { return dir_ / name; }

 private:
  TempDir dir_{"quillon-gpg"};
};

}  // namespace quillon::test
