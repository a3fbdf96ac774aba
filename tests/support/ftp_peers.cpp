/*
 * Starts vsftpd, proftpd, pure-ftpd or pyftpdlib as a real process for a test and describes it in
 * an FtpPeer. Each start function first throws on certain options its server cannot honour, then
 * fills a PeerLaunch whose configure callback turns a folder and a port into configuration files
 * and an argument list. That callback also writes the served files, the certificate and the peer's
 * paths into locals it captures by reference, so it must run before the start function returns.
 * Tests can ask ftp_server_unavailable first and then go through start_ftp_server, which picks the
 * start function.
 */
#include "support/ftp_peers.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <pwd.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <stdexcept>
#include <vector>

#include "support/temp_dir.hpp"
#include "support/test_account.hpp"

// Passed to posix_spawn so that helper programs inherit the test's own environment.
extern char** environ;

namespace quillon::test {

namespace fs = std::filesystem;

namespace {

// proftpd, pure-ftpd and pyftpdlib share this account. Its name goes unescaped into
// colon-separated user files and, with the password, into single-quoted Python strings, so neither
// may hold a quote or a backslash, nor the name a colon.
constexpr const char* kProftpdUser = "quillon";
constexpr const char* kProftpdPassword = "quillon-secret";
// The same number stands as literal text in the generated user files, the proftpd group file and
// the Python script; all must change together, or the server no longer runs as the owner of the
// home.
constexpr uid_t kNobody = 65534;
// The PAM service (written by scripts/install-deps.sh) through which vsftpd signs the test
// account in; the system's own "vsftpd" service asks for a login shell the account has not.
constexpr const char* kVsftpdPamService = "quillon-test-ftp";

// Runs a program with an argument list and gives its standard output; throws when it fails.
std::string run_capture(const std::vector<std::string>& args) {
  // The child writes into pipe_fds[1] and this process reads from pipe_fds[0].
  int pipe_fds[2];
  if (::pipe(pipe_fds) != 0) throw std::runtime_error("pipe failed");
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  // The actions run in the child in the order they are added: input from /dev/null, output into
  // the pipe, errors discarded, then the child's copy of the read end closed.
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
  posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addclose(&actions, pipe_fds[0]);
  // posix_spawn wants writable char pointers, so the arguments are copied; argv points into these
  // strings, which must stay unchanged until the spawn.
  std::vector<std::string> storage = args;
  std::vector<char*> argv;
  for (auto& a : storage) argv.push_back(a.data());
  argv.push_back(nullptr);
  pid_t pid = -1;
  // posix_spawn does no PATH search, so args[0] must be a path. It returns the error number itself
  // rather than setting errno, which is why rc goes to strerror below.
  int rc = ::posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipe_fds[1]);
  // The parent's write end is closed by now, on success as well: while it stayed open, the read
  // loop would never see the end of the output.
  if (rc != 0) {
    ::close(pipe_fds[0]);
    throw std::runtime_error("could not start " + args[0] + ": " + std::strerror(rc));
  }
  std::string out;
  char chunk[4096];
  // The output is drained before waitpid. Waiting first could hang, since a child that fills the
  // pipe blocks until somebody reads.
  for (;;) {
    ssize_t n = ::read(pipe_fds[0], chunk, sizeof chunk);
    if (n <= 0) break;
    out.append(chunk, static_cast<std::size_t>(n));
  }
  ::close(pipe_fds[0]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  // A child killed by a signal counts as failed too, not just one with a non-zero exit status.
  if (!WIFEXITED(status) || WEXITSTATUS(status) != 0) {
    throw std::runtime_error(args[0] + " failed");
  }
  // The text comes back as printed, with its final newline; callers that need a bare value cut it
  // off.
  return out;
}

// Gives a path rather than a bare name because run_capture does not search the PATH.
std::string openssl() {
  auto program = find_program("openssl");
  if (!program) throw std::runtime_error("openssl is not installed");
  return program->string();
}

// A self-signed EC certificate for localhost and 127.0.0.1; gives its PEM text.
std::string make_certificate(const fs::path& dir) {
  run_capture({openssl(), "req", "-x509", "-newkey", "ec", "-pkeyopt",
               "ec_paramgen_curve:prime256v1", "-nodes", "-keyout", (dir / "key.pem").string(),
               "-out", (dir / "cert.pem").string(), "-days", "30", "-subj", "/CN=localhost",
               "-addext", "subjectAltName=DNS:localhost,IP:127.0.0.1"});
  // The key becomes readable by its owner alone, so a server has to load it before giving up that
  // owner's rights.
  fs::permissions(dir / "key.pem", fs::perms::owner_read | fs::perms::owner_write);
  return read_file(dir / "cert.pem");
}

// The header promises these names and texts to the tests, newlines included: "hello.txt" is 6
// bytes long.
void fill_root(const fs::path& root) {
  write_file(root / "hello.txt", "hello\n");
  write_file(root / "sub" / "inner.txt", "inner\n");
}

// Caps TLS through OpenSSL's own system defaults, for a server that is given no such setting in
// its configuration. It works on a process started with OPENSSL_CONF naming this file.
fs::path tls12_openssl_config(const fs::path& dir) {
  const fs::path path = dir / "openssl-tls12.cnf";
  write_file(path,
             "openssl_conf = default_conf\n"
             "[default_conf]\nssl_conf = ssl_sect\n"
             "[ssl_sect]\nsystem_default = system_default_sect\n"
             "[system_default_sect]\nMaxProtocol = TLSv1.2\n");
  return path;
}

}  // namespace

std::optional<fs::path> vsftpd_program() { return find_program("/usr/sbin/vsftpd"); }

namespace {

// A program unpacked into the build tree's peers folder by scripts/install-deps.sh.
std::optional<fs::path> unpacked_program(std::string_view package, std::string_view program) {
  // The current build tree wins over the source tree's "build" folder. For package "proftpd" the
  // first candidate is {build tree}/peers/proftpd/usr/sbin/proftpd; one that is missing or not
  // executable is passed over.
  for (const fs::path& base :
       {fs::path(QUILLON_BINARY_DIR), fs::path(QUILLON_SOURCE_DIR) / "build"}) {
    const fs::path candidate = base / "peers" / package / "usr" / "sbin" / program;
    if (::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return std::nullopt;
}

// Debian's Python, which has python3-pyftpdlib and python3-openssl (another python3 earlier on
// the PATH may have neither).
constexpr const char* kDebianPython = "/usr/bin/python3";

}  // namespace

std::optional<fs::path> proftpd_program() { return unpacked_program("proftpd", "proftpd"); }
std::optional<fs::path> pure_ftpd_program() { return unpacked_program("pure-ftpd", "pure-ftpd"); }

// With an anonymous peer the root stays read-only and "pub" is the writable part; with the local
// account the whole tree is handed to that account.
FtpPeer start_vsftpd(const FtpPeerOptions& options) {
  auto program = vsftpd_program();
  if (!program) throw std::runtime_error("vsftpd is not installed");
  // An option that cannot be honoured throws instead of being ignored, so that a test does not
  // pass against a server set up differently from what it asked for.
  if (options.listing_cap > 0) throw std::runtime_error("vsftpd: no listing cap");
  const passwd* ftp_account = ::getpwnam("ftp");
  if (ftp_account == nullptr) throw std::runtime_error("the system has no ftp account");
  // getpwnam may return the same static record on each call, so the ids are copied out before the
  // second look-up below can overwrite them.
  const uid_t ftp_uid = ftp_account->pw_uid;
  const gid_t ftp_gid = ftp_account->pw_gid;
  uid_t account_uid = 0;
  gid_t account_gid = 0;
  if (options.local_account) {
    const passwd* account = ::getpwnam(kTestUser);
    if (account == nullptr) throw std::runtime_error(missing_setup(kTestUser));
    account_uid = account->pw_uid;
    account_gid = account->pw_gid;
  }

  FtpPeer peer;
  peer.user = options.local_account ? kTestUser : "anonymous";
  peer.password = options.local_account ? kTestPassword : "tester@example.com";
  PeerLaunch peer_launch;
  peer_launch.name = "vsftpd";
  peer_launch.program = *program;
  std::string certificate;
  // The certificate and the peer's paths are set in here, so both are complete only once this
  // callback has run.
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    const fs::path root = dir / "root";
    fill_root(root);
    fs::create_directories(root / "pub");
    // Only "pub" goes to the ftp account: vsftpd refuses an anonymous session whose root folder is
    // writable by that account.
    chown_tree(root / "pub", ftp_uid, ftp_gid);
    // vsftpd's secure_chroot_dir: an empty folder it locks itself into when it needs no access to
    // files.
    fs::create_directories(dir / "empty");
    // "background=NO" keeps the started process itself as the server instead of letting it detach.
    // vsftpd accepts no spaces around "=", so none may be added here.
    std::string conf =
        "listen=YES\nlisten_ipv6=NO\nlisten_address=127.0.0.1\nbackground=NO\n"
        "listen_port=" +
        std::to_string(port) +
        "\n"
        "anonymous_enable=YES\nno_anon_password=NO\n"
        "anon_root=" +
        root.string() +
        "\n"
        "write_enable=YES\nanon_upload_enable=YES\nanon_mkdir_write_enable=YES\n"
        "anon_other_write_enable=YES\nanon_umask=022\n"
        "secure_chroot_dir=" +
        (dir / "empty").string() +
        "\n"
        "seccomp_sandbox=NO\nxferlog_enable=NO\ndirmessage_enable=NO\n"
        "connect_from_port_20=NO\n"
        "vsftpd_log_file=" +
        (dir / "vsftpd.log").string() + "\n";
    if (options.local_account) {
      conf += fmt::format("local_enable=YES\npam_service_name={}\nlocal_root={}\nlocal_umask=022\n",
                          kVsftpdPamService, root.string());
      // Overrides the ownership given to "pub" above, so it has to come after it.
      chown_tree(root, account_uid, account_gid);
    } else {
      conf += "local_enable=NO\n";
    }
    if (options.ascii_conversion) conf += "ascii_upload_enable=YES\nascii_download_enable=YES\n";
    // Doubled braces are fmt's escape for a literal one: the name "secret.txt" gives
    // "hide_file={secret.txt}".
    if (!options.hidden_name.empty())
      conf += fmt::format("hide_file={{{}}}\n", options.hidden_name);
    if (options.listings_refused) conf += "dirlist_enable=NO\n";
    // At 0 no line is written and vsftpd keeps its own time-out.
    if (options.idle_timeout_seconds > 0) {
      conf += fmt::format("idle_session_timeout={}\n", options.idle_timeout_seconds);
    }
    // Both modes are written out either way, so a test can switch off one and leave the other.
    conf += std::string("pasv_enable=") + (options.passive ? "YES" : "NO") + "\n";
    conf += std::string("port_enable=") + (options.active ? "YES" : "NO") + "\n";
    if (options.tls != FtpPeerTls::Off) {
      certificate = make_certificate(dir);
      // The two force_anon settings let anonymous sessions go on without TLS when it is merely
      // offered. The rsa_ settings take the EC certificate and key as well.
      conf +=
          "ssl_enable=YES\nallow_anon_ssl=YES\nssl_ciphers=HIGH\n"
          "force_anon_logins_ssl=NO\nforce_anon_data_ssl=NO\n"
          "rsa_cert_file=" +
          (dir / "cert.pem").string() +
          "\n"
          "rsa_private_key_file=" +
          (dir / "key.pem").string() + "\n";
      // Written even for YES, so the outcome does not rest on the server's default.
      conf +=
          std::string("require_ssl_reuse=") + (options.require_session_reuse ? "YES" : "NO") + "\n";
      if (options.tls == FtpPeerTls::Implicit) conf += "implicit_ssl=YES\n";
    }
    write_file(dir / "vsftpd.conf", conf);
    fs::permissions(dir / "vsftpd.conf", fs::perms::owner_read | fs::perms::owner_write);
    peer.root = root;
    peer.writable = root / "pub";
    return std::vector<std::string>{(dir / "vsftpd.conf").string()};
  };
  if (options.tls12_only) {
    // The server reads OpenSSL's configuration at start; the file is written before it runs.
    static TempDir shared_config("quillon-openssl");
    // The environment has to be settled before the launch is handed over, so this file cannot be
    // written by the configure callback. The static folder lasts until the test process ends, and
    // later calls write the same text into it again.
    peer_launch.env["OPENSSL_CONF"] = tls12_openssl_config(shared_config.path()).string();
  }
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  peer.writable_remote = "/pub";
  // Read after the server is constructed, since the callback fills it; without TLS it stays empty.
  peer.certificate_pem = certificate;
  return peer;
}

FtpPeer start_proftpd(const FtpPeerOptions& options) {
  auto program = proftpd_program();
  if (!program) throw std::runtime_error("proftpd is not unpacked (run scripts/install-deps.sh)");
  if (options.listing_cap > 0 || options.listings_refused) {
    throw std::runtime_error("proftpd: no listing cap, and listings as ever");
  }
  // Two levels up from usr/sbin/proftpd is usr, so the modules are looked for in usr/lib/proftpd
  // of the unpacked package.
  const fs::path modules = program->parent_path().parent_path() / "lib" / "proftpd";

  FtpPeer peer;
  peer.user = kProftpdUser;
  peer.password = kProftpdPassword;
  PeerLaunch peer_launch;
  peer_launch.name = "proftpd";
  peer_launch.program = *program;
  std::string certificate;
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    const fs::path home = dir / "home";
    fill_root(home);
    chown_tree(home, kNobody, kNobody);
    // openssl prints a salted SHA-512 crypt hash and a newline. The newline is cut off below, as
    // it would split the user's entry in two.
    const std::string hash = run_capture({openssl(), "passwd", "-6", kProftpdPassword});
    // Fields are name, hash, user id, group id, comment (empty), home and shell. The ids are those
    // the home was just given to, so the signed-in user can write there.
    write_file(dir / "passwd", std::string(kProftpdUser) + ":" + hash.substr(0, hash.find('\n')) +
                                   ":65534:65534::" + home.string() + ":/bin/false\n");
    write_file(dir / "group", "nogroup:x:65534:\n");
    fs::permissions(dir / "passwd", fs::perms::owner_read | fs::perms::owner_write);
    // "RequireValidShell off" admits the account despite its /bin/false, and AuthOrder limits
    // sign-in to the generated files. "DefaultRoot ~" makes the home appear as "/", which
    // writable_remote relies on. An idle time-out of 0 becomes 600 seconds, because proftpd reads
    // 0 as no time-out at all. The Directory block is left open for the next option.
    std::string conf =
        "ServerName \"Quillon test\"\nServerType standalone\nDefaultServer on\n"
        "Port " +
        std::to_string(port) +
        "\n"
        "DefaultAddress 127.0.0.1\nSocketBindTight on\nUseIPv6 off\n"
        "User nobody\nGroup nogroup\n"
        "PidFile " +
        (dir / "proftpd.pid").string() +
        "\n"
        "ScoreboardFile " +
        (dir / "scoreboard").string() +
        "\n"
        "DelayTable none\nWtmpLog off\nUseReverseDNS off\nRequireValidShell off\n"
        "AuthOrder mod_auth_file.c\n"
        "AuthUserFile " +
        (dir / "passwd").string() +
        "\n"
        "AuthGroupFile " +
        (dir / "group").string() +
        "\n"
        "DefaultRoot ~\nTimeoutIdle " +
        std::to_string(options.idle_timeout_seconds > 0 ? options.idle_timeout_seconds : 600) +
        "\n"
        "SystemLog " +
        (dir / "system.log").string() +
        "\nTransferLog none\n"
        "AllowStoreRestart on\n<Directory />\n  AllowOverwrite on\n";
    // HideFiles takes a regular expression, not a plain name: the anchors keep "note" from also
    // hiding "notes". It must come before the Directory block is closed.
    if (!options.hidden_name.empty())
      conf += fmt::format("  HideFiles ^{}$\n", options.hidden_name);
    conf += "</Directory>\n";
    // The extended command is denied along with the old one; otherwise a client could still open
    // data connections the same way through EPSV, or EPRT below.
    if (!options.passive) conf += "<Limit PASV EPSV>\n  DenyAll\n</Limit>\n";
    if (!options.active) conf += "<Limit PORT EPRT>\n  DenyAll\n</Limit>\n";
    if (options.tls != FtpPeerTls::Off) {
      certificate = make_certificate(dir);
      std::string tls_options;
      if (options.tls == FtpPeerTls::Implicit) tls_options += " UseImplicitSSL";
      // mod_tls demands session reuse by default. The demand is also dropped when no sessions are
      // kept, since no data connection could then meet it.
      if (!options.require_session_reuse || !options.resume_sessions) {
        tls_options += " NoSessionReuseRequired";
      }
      // The order matters: ModulePath before LoadModule, and the module loaded before its TLS
      // directives, which proftpd would otherwise reject as unknown.
      conf += "ModulePath " + modules.string() +
              "\nLoadModule mod_tls.c\n"
              "TLSEngine on\nTLSRequired off\nTLSVerifyClient off\n"
              "TLSProtocol " +
              std::string(options.tls12_only ? "TLSv1.2" : "TLSv1.2 TLSv1.3") +
              "\n"
              "TLSECCertificateFile " +
              (dir / "cert.pem").string() +
              "\n"
              "TLSECCertificateKeyFile " +
              (dir / "key.pem").string() +
              "\n"
              "TLSLog " +
              (dir / "tls.log").string() + "\n";
      // Each option carries its leading space: implicit TLS without required reuse gives
      // "TLSOptions UseImplicitSSL NoSessionReuseRequired". With no options the line is left out,
      // as the directive needs at least one.
      if (!tls_options.empty()) conf += "TLSOptions" + tls_options + "\n";
      // The cache and the tickets are two separate ways to resume a session, so both are switched
      // off.
      if (!options.resume_sessions) conf += "TLSSessionCache off\nTLSSessionTickets off\n";
    }
    write_file(dir / "proftpd.conf", conf);
    peer.root = home;
    peer.writable = home;
    // "-n" keeps proftpd in the foreground, so the started process remains the server.
    return std::vector<std::string>{"-n", "-q", "-c", (dir / "proftpd.conf").string()};
  };
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  peer.writable_remote = "/";
  peer.certificate_pem = certificate;
  return peer;
}

FtpPeer start_pure_ftpd(const FtpPeerOptions& options) {
  auto program = pure_ftpd_program();
  if (!program) {
    throw std::runtime_error("pure-ftpd is not unpacked (run scripts/install-deps.sh)");
  }
  // These options would need settings that are not generated here, so asking for them throws
  // rather than starting a server that differs from the request.
  if (options.tls == FtpPeerTls::Implicit || !options.passive || !options.active ||
      options.tls12_only || options.idle_timeout_seconds > 0 || !options.hidden_name.empty() ||
      options.listings_refused) {
    throw std::runtime_error(
        "pure-ftpd: no implicit TLS or hidden names, and only its default modes, TLS versions, "
        "time-out and listings");
  }
  // From usr/sbin/pure-ftpd this leads to usr/bin/pure-pw in the same unpacked package.
  const fs::path pure_pw = program->parent_path().parent_path() / "bin" / "pure-pw";

  FtpPeer peer;
  peer.user = kProftpdUser;
  peer.password = kProftpdPassword;
  PeerLaunch peer_launch;
  peer_launch.name = "pure-ftpd";
  peer_launch.program = *program;
  std::string certificate;
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    const fs::path home = dir / "home";
    fill_root(home);
    chown_tree(home, kNobody, kNobody);
    // The user file pure-pw would write ("/./" ends the part of the home the user is kept
    // in), turned into the database the server reads.
    const std::string hash = run_capture({openssl(), "passwd", "-6", kProftpdPassword});
    write_file(dir / "users", fmt::format("{}:{}:65534:65534::{}/./::::::::::::\n", kProftpdUser,
                                          hash.substr(0, hash.find('\n')), home.string()));
    // The server reads the database and not the text file, so this step must follow every change
    // to "users".
    run_capture(
        {pure_pw.string(), "mkdb", (dir / "users.pdb").string(), "-f", (dir / "users").string()});
    std::vector<std::string> args = {"-S", fmt::format("127.0.0.1,{}", port),
                                     "-l", "puredb:" + (dir / "users.pdb").string(),
                                     "-E",  // no anonymous sign-in
                                     "-H",  // no reverse look-ups
                                     "-A",  // every user kept in the home
                                     "-D",  // dot files listed
                                     "-g", (dir / "pure-ftpd.pid").string()};
    if (options.listing_cap > 0) {
      // The value is the most entries, then the deepest recursion: a cap of 100 gives "100:5".
      args.insert(args.end(), {"-L", fmt::format("{}:5", options.listing_cap)});
    }
    if (options.tls != FtpPeerTls::Off) {
      certificate = make_certificate(dir);
      // "-Y 1" accepts both plain and TLS sessions, which matches Explicit; "-2" takes the
      // certificate and key paths joined by a comma.
      args.insert(args.end(), {"-Y", "1", "-2",
                               (dir / "cert.pem").string() + "," + (dir / "key.pem").string()});
    }
    peer.root = home;
    peer.writable = home;
    return args;
  };
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  peer.writable_remote = "/";
  peer.certificate_pem = certificate;
  return peer;
}

FtpPeer start_pyftpdlib(const FtpPeerOptions& options) {
  // Only the interpreter is checked here; whether its modules are installed is for
  // ftp_server_unavailable to tell.
  if (::access(kDebianPython, X_OK) != 0) throw std::runtime_error("python3 is not installed");
  if (options.tls == FtpPeerTls::Implicit || options.tls12_only || !options.hidden_name.empty() ||
      options.listing_cap > 0 || options.listings_refused) {
    throw std::runtime_error(
        "pyftpdlib: no implicit TLS, hidden names, listing cap or refused listings, and TLS 1.3 "
        "offered");
  }
  FtpPeer peer;
  peer.user = kProftpdUser;
  peer.password = kProftpdPassword;
  PeerLaunch peer_launch;
  peer_launch.name = "pyftpdlib";
  peer_launch.program = kDebianPython;
  std::string certificate;
  // Generates a Python program instead of a configuration file; options become changes to its
  // Handler class before the server is created.
  peer_launch.configure = [&](const fs::path& dir, std::uint16_t port) {
    open_up_folder(dir);
    const fs::path home = dir / "home";
    fill_root(home);
    chown_tree(home, kNobody, kNobody);
    const bool tls = options.tls != FtpPeerTls::Off;
    if (tls) certificate = make_certificate(dir);
    // The names and paths hold no quote, so plain Python quotes hold them.
    std::string script =
        "import sys\n"
        "from pyftpdlib.authorizers import DummyAuthorizer\n"
        "from pyftpdlib.servers import FTPServer\n"
        "from pyftpdlib.handlers import FTPHandler, TLS_FTPHandler\n"
        "authorizer = DummyAuthorizer()\n"
        "authorizer.add_user('" +
        std::string(kProftpdUser) + "', '" + kProftpdPassword + "', '" + home.string() +
        "', perm='elradfmwMT')\n"
        "class Handler(" +
        std::string(tls ? "TLS_FTPHandler" : "FTPHandler") +
        "):\n"
        "    pass\n"
        "Handler.authorizer = authorizer\n"
        "Handler.banner = 'pyftpdlib ready.'\n";
    if (tls) {
      script += "Handler.certfile = '" + (dir / "cert.pem").string() +
                "'\n"
                "Handler.keyfile = '" +
                (dir / "key.pem").string() +
                "'\n"
                // Read now: the key is the root's own.
                "Handler.get_ssl_context()\n";
    }
    // proto_cmds is inherited from the library's class, so Handler gets its own copy before
    // commands are removed. Each block below copies again, so they work in any combination.
    if (!options.passive) {
      script += "Handler.proto_cmds = dict(Handler.proto_cmds)\n";
      script += "for c in ('PASV', 'EPSV'): Handler.proto_cmds.pop(c)\n";
    }
    if (!options.active) {
      script += "Handler.proto_cmds = dict(Handler.proto_cmds)\n";
      script += "for c in ('PORT', 'EPRT'): Handler.proto_cmds.pop(c)\n";
    }
    if (options.idle_timeout_seconds > 0) {
      script += fmt::format("Handler.timeout = {}\n", options.idle_timeout_seconds);
    }
    if (!options.syst_reply.empty()) {
      // The reply is pasted between single quotes, so it must hold no quote or backslash. It
      // replaces the whole line, code included, for example "502 Not implemented".
      script +=
          "Handler.ftp_SYST = lambda self, line: self.respond('" + options.syst_reply + "')\n";
    }
    if (!options.machine_listings) {
      script += "Handler.proto_cmds = dict(Handler.proto_cmds)\n";
      script += "for c in ('MLSD', 'MLST'): Handler.proto_cmds.pop(c)\n";
    }
    if (!options.mdtm) {
      script += "Handler.proto_cmds = dict(Handler.proto_cmds)\n";
      script += "Handler.proto_cmds.pop('MDTM')\n";
    }
    // The server listens as root and serves as nobody, so that file permissions bind it.
    script += fmt::format(
        "server = FTPServer(('127.0.0.1', {}), Handler)\n"
        "import os\n"
        "os.setgroups([])\nos.setgid(65534)\nos.setuid(65534)\n"
        // Woken every fifth of a second: its idle timer alone does not wake it.
        "server.serve_forever(timeout=0.2)\n",
        port);
    // The script binds its port first, then drops the extra groups, the group id and the user id
    // in that order: once the user id is given up, the process may no longer change its groups.
    write_file(dir / "server.py", script);
    peer.root = home;
    peer.writable = home;
    // "-u" turns off Python's output buffering, so that messages come out at once, even if the
    // script dies early.
    return std::vector<std::string>{"-u", (dir / "server.py").string()};
  };
  peer.server = std::make_unique<PeerServer>(std::move(peer_launch));
  peer.writable_remote = "/";
  peer.certificate_pem = certificate;
  return peer;
}

// The names are spelled without hyphens, so PureFtpd gives "pureftpd" here while its launch is
// named "pure-ftpd".
std::string ftp_server_name(FtpServer server) {
  switch (server) {
    case FtpServer::Vsftpd:
      return "vsftpd";
    case FtpServer::Proftpd:
      return "proftpd";
    case FtpServer::PureFtpd:
      return "pureftpd";
    case FtpServer::Pyftpdlib:
      return "pyftpdlib";
  }
  // Reached only with a value outside the enumeration.
  return "?";
}

// Answers for the kind of server alone: proftpd started with resume_sessions false still counts as
// true here.
bool ftp_server_resumes_tls_sessions(FtpServer server) { return server != FtpServer::PureFtpd; }

// Checks what is installed on the system, not whether the start function accepts the options; an
// unsupported combination can still throw there.
std::optional<std::string> ftp_server_unavailable(FtpServer server, const FtpPeerOptions& options) {
  // Asked first because every server needs it: the start functions give files to other accounts.
  if (auto why = not_root()) return fmt::format("{}: {}", ftp_server_name(server), *why);
  if (server == FtpServer::Proftpd) {
    if (proftpd_program()) return std::nullopt;
    return missing_setup("proftpd, unpacked into build/peers/proftpd,");
  }
  if (server == FtpServer::PureFtpd) {
    if (pure_ftpd_program()) return std::nullopt;
    return missing_setup("pure-ftpd, unpacked into build/peers/pure-ftpd,");
  }
  if (server == FtpServer::Pyftpdlib) {
    // Looks for the module's file where Debian's python3 finds it, the interpreter start_pyftpdlib
    // runs; a copy installed for another Python does not count.
    if (::access("/usr/lib/python3/dist-packages/pyftpdlib/__init__.py", R_OK) != 0) {
      return missing_setup("python3-pyftpdlib");
    }
    // The OpenSSL module matters only with TLS, so plain FTP tests can run without it.
    if (options.tls != FtpPeerTls::Off &&
        ::access("/usr/lib/python3/dist-packages/OpenSSL/__init__.py", R_OK) != 0) {
      return missing_setup("python3-openssl");
    }
    return std::nullopt;
  }
  // From here on the server is vsftpd, as the others have returned above.
  if (!vsftpd_program()) return "vsftpd is not installed (scripts/install-deps.sh installs it)";
  // Needed with the local account too, because start_vsftpd looks up ftp in either case.
  if (::getpwnam("ftp") == nullptr) return "the system has no ftp account";
  if (!options.local_account) return std::nullopt;
  if (auto why = test_account_unavailable()) return why;
  // Without this service file vsftpd would start but could not sign the account in, so the missing
  // file is reported before any test runs.
  if (!fs::exists(fs::path("/etc/pam.d") / kVsftpdPamService)) {
    return missing_setup(fmt::format("the PAM service /etc/pam.d/{}", kVsftpdPamService));
  }
  return std::nullopt;
}

FtpPeer start_ftp_server(FtpServer server, const FtpPeerOptions& options) {
  switch (server) {
    case FtpServer::Vsftpd:
      return start_vsftpd(options);
    case FtpServer::Proftpd:
      return start_proftpd(options);
    case FtpServer::PureFtpd:
      return start_pure_ftpd(options);
    case FtpServer::Pyftpdlib:
      return start_pyftpdlib(options);
  }
  // Every enumerator returns above; this catches a value cast from elsewhere.
  throw std::runtime_error("unknown FTP server");
}

}  // namespace quillon::test
