#!/usr/bin/env bash
# Installs every Debian and npm package that the build and the tests need (with --fuzz, also
# the compiler of `make fuzz`).
# Idempotent and quiet: packages already present are skipped; a package that
# cannot be installed stops the script with a clear message.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache mold
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libsodium-dev libargon2-dev libcrypt-dev libcurl4-openssl-dev
  libssh-dev librnp-dev libpugixml-dev nlohmann-json3-dev libsimdjson-dev libre2-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev libicu-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libfreetype-dev libx11-dev
  zlib1g-dev libbz2-dev
  fonts-dejavu-core fonts-noto-core fonts-noto-cjk
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb xauth libgl1-mesa-dri
  # a small loop-mounted file system for the preallocation tests
  e2fsprogs mount
  # test peers and side-by-side tools
  vsftpd openssh-server openssh-client putty-tools tinyproxy microsocks dante-server
  openssl samba smbclient apache2 nginx-extras lighttpd lighttpd-mod-webdav python3-pyftpdlib
  python3-openssl curl lftp nodejs gnupg
  python3-cryptography python3-argon2
  swift-proxy swift-account swift-container swift-object memcached
  # shared libraries the unpacked proftpd and pure-ftpd binaries need (their Debian packages are
  # not installed)
  libmemcached11 libmemcachedutil2 libpcre2-posix3 libcap2 libpam0g libsodium23
)

# `make fuzz` builds with clang and libFuzzer; nothing else needs them. Clang 16 is the first
# that compiles libstdc++ 12's std::expected.
if [ "${1:-}" = "--fuzz" ]; then packages+=(clang-16 libclang-rt-16-dev); fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q '^install ok installed$'; then
    missing+=("$p")
  fi
done

sudo_cmd=()
if [ "$(id -u)" -ne 0 ]; then sudo_cmd=(sudo); fi

if [ ${#missing[@]} -gt 0 ]; then
  echo "install-deps: installing ${missing[*]}"
  # Daemons installed as test peers must not start as system services: the
  # tests start their own instances on loopback.
  policy=/usr/sbin/policy-rc.d
  made_policy=0
  if [ ! -e "$policy" ]; then
    printf '#!/bin/sh\nexit 101\n' | "${sudo_cmd[@]}" tee "$policy" >/dev/null
    "${sudo_cmd[@]}" chmod 755 "$policy"
    made_policy=1
  fi
  cleanup() { if [ "$made_policy" = 1 ]; then "${sudo_cmd[@]}" rm -f "$policy"; fi; }
  trap cleanup EXIT
  export DEBIAN_FRONTEND=noninteractive
  "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  if ! "${sudo_cmd[@]}" apt-get install -y -qq --no-install-recommends "${missing[@]}" >/tmp/quillon-apt.log 2>&1; then
    echo "install-deps: apt-get install failed; the last lines of its log:" >&2
    tail -n 30 /tmp/quillon-apt.log >&2
    exit 1
  fi
fi

# proftpd conflicts with vsftpd as a Debian package: unpack its binary and its TLS module into
# the build tree instead, where the FTP tests find them.
proftpd_dir="$here/build/peers/proftpd"
if [ ! -x "$proftpd_dir/usr/sbin/proftpd" ] || [ ! -f "$proftpd_dir/usr/lib/proftpd/mod_tls.so" ]; then
  mkdir -p "$proftpd_dir"
  tmp=$(mktemp -d)
  if ! apt-cache policy proftpd-core 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  fi
  (cd "$tmp" && apt-get download -qq proftpd-core proftpd-mod-crypto >/dev/null 2>&1) || {
    echo "install-deps: could not download proftpd-core and proftpd-mod-crypto" >&2; exit 1; }
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$proftpd_dir"; done
  rm -rf "$tmp"
fi

# pure-ftpd conflicts with vsftpd too: its binary is unpacked beside proftpd's.
pureftpd_dir="$here/build/peers/pure-ftpd"
if [ ! -x "$pureftpd_dir/usr/sbin/pure-ftpd" ]; then
  mkdir -p "$pureftpd_dir"
  tmp=$(mktemp -d)
  if ! apt-cache policy pure-ftpd 2>/dev/null | grep -q 'Candidate: [0-9]'; then
    "${sudo_cmd[@]}" apt-get update -qq >/dev/null
  fi
  (cd "$tmp" && apt-get download -qq pure-ftpd >/dev/null 2>&1) || {
    echo "install-deps: could not download pure-ftpd" >&2; exit 1; }
  for deb in "$tmp"/*.deb; do dpkg -x "$deb" "$pureftpd_dir"; done
  rm -rf "$tmp"
fi

# The browser sign-in tests listen on the OAuth redirect port 53682, which lies inside the
# kernel's range of ephemeral ports: a test run opens thousands of loopback connections, and
# one of them taking 53682 as its own port makes the next sign-in test fail to listen. The port
# is added to the reserved ones (kept with any already reserved) for as long as the machine runs.
reserved=$(cat /proc/sys/net/ipv4/ip_local_reserved_ports 2>/dev/null || true)
if ! printf '%s' ",$reserved," | grep -q ',53682,'; then
  "${sudo_cmd[@]}" sysctl -q -w "net.ipv4.ip_local_reserved_ports=${reserved:+$reserved,}53682" ||
    echo "install-deps: could not reserve port 53682; the browser sign-in tests may fail to listen" >&2
fi

# The system account the SFTP and FTP peer tests sign in as (tests/support/test_account.hpp): a
# home under /var/lib, no login shell and a known password. Only the peers the tests start take
# it: the system's own sshd refuses it (the drop-in below, read from its next start), and vsftpd
# reaches it only through the PAM service below.
test_user=quillontest
test_password=Quillon-Test-Pass-1
test_home=/var/lib/$test_user
if ! getent passwd "$test_user" >/dev/null; then
  "${sudo_cmd[@]}" useradd --system --user-group --home-dir "$test_home" --create-home \
    --shell /usr/sbin/nologin --comment "Quillon test peers" "$test_user"
fi
if [ ! -d "$test_home" ]; then
  "${sudo_cmd[@]}" install -d -m 755 -o "$test_user" -g "$(id -gn "$test_user")" "$test_home"
fi
# The password is set again only when the stored hash does not match it.
stored=$("${sudo_cmd[@]}" getent shadow "$test_user" | cut -d: -f2)
salt=$(printf '%s' "$stored" | sed -n 's/^\$6\$\([^$]*\)\$.*/\1/p')
if [ -z "$salt" ] || [ "$(openssl passwd -6 -salt "$salt" "$test_password")" != "$stored" ]; then
  printf '%s:%s\n' "$test_user" "$test_password" | "${sudo_cmd[@]}" chpasswd -c SHA512
fi
# sshd refuses to start without its privilege separation folder, which lives in /run (emptied at
# each boot; the system's service makes it only when it runs).
if [ ! -d /run/sshd ]; then
  "${sudo_cmd[@]}" install -d -m 755 /run/sshd
fi
if [ -d /etc/ssh/sshd_config.d ] && [ ! -f /etc/ssh/sshd_config.d/quillon-test.conf ]; then
  printf '# Written by Quillon'"'"'s scripts/install-deps.sh: the test account signs in to test peers only.\nDenyUsers %s\n' \
    "$test_user" | "${sudo_cmd[@]}" tee /etc/ssh/sshd_config.d/quillon-test.conf >/dev/null
fi
# vsftpd signs local users in through PAM. The system's "vsftpd" service asks for a login shell,
# which the test account has not; the test peer names this service instead.
pam_service=/etc/pam.d/quillon-test-ftp
pam_text='# Written by Quillon'"'"'s scripts/install-deps.sh for the vsftpd test peer (local test account).
auth    required pam_unix.so
account required pam_unix.so
session required pam_permit.so'
if [ "$(cat "$pam_service" 2>/dev/null)" != "$pam_text" ]; then
  printf '%s\n' "$pam_text" | "${sudo_cmd[@]}" tee "$pam_service" >/dev/null
fi

# npm test peers (azurite, s3rver, @tus/server) live in tests/support/npm with their own lock
# file; a folder installed before a peer joined the lock file is installed again.
if [ -f "$here/tests/support/npm/package-lock.json" ] && { [ ! -d "$here/tests/support/npm/node_modules" ] || [ ! -d "$here/tests/support/npm/node_modules/@tus/server" ]; }; then
  (cd "$here/tests/support/npm" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
exit 0
