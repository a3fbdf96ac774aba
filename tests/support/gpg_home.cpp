/*
 * Runs gpg as a child process against one private home folder and hands back what it wrote. The
 * other operations build an argument list, pass it to run() and read its Result; the key-making
 * ones then list the key again to learn its fingerprint. The folder is shared state: it holds the
 * keyring, the agent's configuration and the four files that run() reuses, so calls on one home
 * must not overlap. Making, extending and exporting secret keys throw when gpg fails, while run()
 * itself reports failure through the status.
 */
#include "support/gpg_home.hpp"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <sstream>
#include <stdexcept>

#include "support/peer_server.hpp"

extern char** environ;

namespace quillon::test {
namespace fs = std::filesystem;

std::optional<std::string> gpg_unavailable() {
  if (!find_program("gpg")) return "gpg is not installed (scripts/install-deps.sh installs gnupg)";
  return std::nullopt;
}

GpgHome::GpgHome() {
  // gpg warns about a home folder that others can enter, so this replaces the mode with 0700.
  fs::permissions(dir(), fs::perms::owner_all);
  // Without a fixed count the agent first calibrates its passphrase hashing (seconds of CPU, and
  // over ten seconds of wall time on a loaded machine) and then spends a tenth of a second on
  // each key it protects. The keys here protect nothing: the lowest count keeps the iterated and
  // salted form that the readers under test must open.
  write_file(file("gpg-agent.conf"), "allow-loopback-pinentry\ns2k-count 65536\n");
}

GpgHome::~GpgHome() {
  // The agent and the key box daemon outlive gpg itself.
  if (const auto gpgconf = find_program("gpgconf")) {
    // This body runs before dir_ is destroyed, so gpgconf still finds the folder whose daemons it
    // has to stop.
    std::vector<std::string> args = {"gpgconf", "--homedir", dir().string(), "--kill", "all"};
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    pid_t pid = -1;
    if (::posix_spawn(&pid, gpgconf->c_str(), nullptr, nullptr, argv.data(), environ) == 0) {
      int status = 0;
      ::waitpid(pid, &status, 0);
    }
  }
}

// A status of -1 means that gpg was not found, could not be started or was ended by a signal;
// otherwise it is gpg's exit code. Using files instead of pipes means that large input and output
// cannot block each other.
GpgHome::Result GpgHome::run(const std::vector<std::string>& args, std::string_view input) const {
  Result result;
  const auto gpg = find_program("gpg");
  if (!gpg) return result;
  const fs::path in = file("stdin"), out = file("stdout"), err = file("stderr"),
                 status = file("status");
  write_file(in, input);
  // The fixed options come first because gpg expects options before the command, which the
  // caller's arguments bring. gpg opens the status file itself, by name.
  std::vector<std::string> storage = {"gpg",   "--homedir", dir().string(),  "--batch",
                                      "--yes", "--no-tty",  "--status-file", status.string()};
  storage.insert(storage.end(), args.begin(), args.end());
  // The pointers refer into the strings of `storage`, which must not grow or change from here
  // until the spawn.
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, in.c_str(), O_RDONLY, 0);
  // O_TRUNC matters because the file is reused: after a shorter output, the tail of an earlier run
  // would otherwise remain.
  posix_spawn_file_actions_addopen(&actions, 1, out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  posix_spawn_file_actions_addopen(&actions, 2, err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
  pid_t pid = -1;
  const int rc = ::posix_spawn(&pid, gpg->c_str(), &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  // Returning here also keeps the files of an earlier run from being taken for this one's.
  if (rc != 0) return result;
  int code = 0;
  ::waitpid(pid, &code, 0);
  result.status = WIFEXITED(code) ? WEXITSTATUS(code) : -1;
  result.out = read_file(out);
  result.err = read_file(err);
  result.status_lines = read_file(status);
  return result;
}

namespace {

// The fingerprints gpg lists for the key, primary first, in its colon format.
std::vector<std::string> fingerprints(const GpgHome& home, const std::string& which) {
  // The status is not looked at: a listing that finds nothing leaves no fpr lines, and callers
  // treat the empty result as the failure.
  const auto listed = home.run({"--with-colons", "--list-keys", which});
  std::vector<std::string> out;
  std::istringstream lines(listed.out);
  for (std::string line; std::getline(lines, line);) {
    if (line.rfind("fpr:", 0) != 0) continue;
    // The fingerprint is the tenth field.
    std::istringstream fields(line);
    std::string field;
    // Each pass overwrites `field`, so the tenth read leaves the wanted one. In
    // "fpr:::::::::AB12:" the first read gives "fpr", the next eight give empty strings and the
    // tenth gives "AB12".
    for (int i = 0; i < 10 && std::getline(fields, field, ':'); ++i) {
    }
    out.push_back(field);
  }
  return out;
}

}  // namespace

std::string GpgHome::make_key(const std::string& user_id, const std::string& primary,
                              const std::string& encryption, const std::string& passphrase) const {
  // Loopback mode takes the passphrase from the arguments instead of asking through a pinentry
  // window; the agent accepts it because of the line the constructor wrote to gpg-agent.conf.
  const auto made = run({"--pinentry-mode", "loopback", "--passphrase", passphrase,
                         "--quick-gen-key", user_id, primary, "sign,cert", "never"});
  if (made.status != 0) throw std::runtime_error("gpg could not make a key: " + made.err);
  const auto listed = fingerprints(*this, user_id);
  if (listed.empty()) throw std::runtime_error("gpg lists no key for " + user_id);
  // The subkey's own fingerprint is dropped here, since the caller gets that of the primary key.
  if (!encryption.empty()) add_subkey(listed.front(), encryption, "encr", passphrase);
  return listed.front();
}

std::string GpgHome::add_subkey(const std::string& fingerprint, const std::string& algorithm,
                                const std::string& usage, const std::string& passphrase) const {
  const auto added = run({"--pinentry-mode", "loopback", "--passphrase", passphrase,
                          "--quick-add-key", fingerprint, algorithm, usage, "never"});
  if (added.status != 0) throw std::runtime_error("gpg could not add a subkey: " + added.err);
  const auto listed = fingerprints(*this, fingerprint);
  if (listed.empty()) throw std::runtime_error("gpg lists no subkey");
  // gpg lists a new subkey after the existing ones, so the last fingerprint is the one just added.
  return listed.back();
}

std::string GpgHome::export_secret(const std::string& fingerprint,
                                   const std::string& passphrase) const {
  const auto exported = run({"--pinentry-mode", "loopback", "--passphrase", passphrase, "--armor",
                             "--export-secret-keys", fingerprint});
  if (exported.status != 0) throw std::runtime_error("gpg could not export: " + exported.err);
  return exported.out;
}

// Needs no passphrase and does not throw: when gpg exports nothing, the result is an empty string.
std::string GpgHome::export_public(const std::string& fingerprint) const {
  return run({"--armor", "--export", fingerprint}).out;
}

}  // namespace quillon::test
