#!/usr/bin/env bash
# Installs every Debian and npm package that the build and the tests need.
# Idempotent and quiet: packages already present are skipped; a package that
# cannot be installed stops the script with a clear message.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)

packages=(
  # toolchain
  build-essential cmake ninja-build pkg-config git ccache
  # libraries
  libboost1.81-dev libboost-url1.81-dev libssl-dev libsodium-dev libargon2-dev libcurl4-openssl-dev
  libssh-dev librnp-dev libpugixml-dev nlohmann-json3-dev libre2-dev
  libhowardhinnant-date-dev libspdlog-dev libfmt-dev libicu-dev
  libimgui-dev libglfw3-dev libgl-dev libstb-dev libfreetype-dev
  zlib1g-dev libbz2-dev
  fonts-dejavu-core fonts-noto-core
  # tests and benchmarks
  googletest libgtest-dev libgmock-dev libbenchmark-dev xvfb
  # test peers and side-by-side tools
  vsftpd openssh-server openssh-client putty-tools tinyproxy microsocks dante-server
  openssl samba smbclient apache2 curl nodejs
  # shared libraries the unpacked proftpd binary needs (its Debian package is not installed)
  libmemcached11 libmemcachedutil2 libpcre2-posix3
)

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

# npm test peers (azurite, s3rver) live in tests/support/npm with their own lock file.
if [ -f "$here/tests/support/npm/package-lock.json" ] && [ ! -d "$here/tests/support/npm/node_modules" ]; then
  (cd "$here/tests/support/npm" && npm ci --silent --no-audit --no-fund >/dev/null)
fi
exit 0
