#!/usr/bin/env bash
# Prints the folder of an OpenSSL 3 built for 64-bit Windows (MinGW-w64):
# lib/libcrypto.a, lib/libssl.a, include/openssl and LICENSE.txt. Used by
# scripts/windows.sh and scripts/package.sh.
#
# It is built from Debian's own source package once and kept in
# $VELMORA_OPENSSL_CACHE (default /var/cache/velmora/openssl-mingw64), one
# folder per source version and configuration: VERSION_KEY, where KEY is a
# hash of everything below that shapes the libraries. A changed
# configuration thus gets a folder of its own and is built again, while a
# folder of the same configuration is reused (the newest source version
# there).
set -euo pipefail
cd "$(dirname "$0")/.."

cache_root=${VELMORA_OPENSSL_CACHE:-/var/cache/velmora/openssl-mingw64}
jobs=${VELMORA_JOBS:-$(nproc)}
# Where OpenSSL looks for its configuration, engines and providers on the
# user's machine: OpenSSL's own Windows defaults, writable by administrators
# only. Left to the build, they would be Unix paths, which Windows reads
# relative to the current drive, where any user may create them.
win_openssldir="C:/Program Files/Common Files/SSL"
win_libdir="C:/Program Files/OpenSSL/lib"
# What the client never uses, left out to keep the executable small. What a
# TLS 1.2 or 1.3 client offers by default stays: every default cipher suite,
# group and signature algorithm (RSA, ECDSA, EdDSA, DSA, DH), AES-GCM,
# ChaCha20-Poly1305, the SHA families, certificate verification, PEM, and the
# configuration file. Gone are engines and loadable modules, the legacy
# provider, DTLS and SCTP, SRP, SRTP, compression, protocols built on top of
# X.509 (CMS, timestamps, OCSP, CMP, certificate transparency), national and
# obsolete ciphers and digests that no default suite uses, and binary curves.
# Function and data sections let the client's link drop unused code.
openssl_options=(
  mingw64 no-shared no-tests
  no-engine no-dso no-legacy no-dtls no-sctp no-srp no-srtp no-comp no-nextprotoneg
  no-cms no-ts no-ocsp no-cmp no-ct
  no-gost no-sm2 no-sm3 no-sm4 no-aria no-camellia no-seed no-idea no-bf no-cast
  no-rc2 no-rc4 no-rc5 no-md4 no-mdc2 no-rmd160 no-whirlpool no-des no-siphash no-scrypt
  no-ocb no-ec2m no-ui-console
  -ffunction-sections -fdata-sections
)
config_key=$(printf '%s\n' "${openssl_options[@]}" "$win_openssldir" "$win_libdir" | sha256sum | cut -c1-12)

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

newest_cached_openssl() {
  [ -d "$cache_root" ] || return 0
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d -name "*_$config_key" ! -name '*.tmp*' -printf '%f\n' \
    | sort -V | tail -n 1
}

# Debian's deb-src entries for the archives this machine installs from, in an
# apt state of our own: the machine's source lists and package lists stay as
# they are.
fetch_openssl_source() {
  local work=$1 apt_dir=$1/apt
  mkdir -p "$apt_dir/parts" "$apt_dir/lists/partial" "$apt_dir/cache/archives/partial" "$work/dl"
  python3 - "$apt_dir/parts/debian-src.sources" <<'PY'
import glob, re, sys
stanzas = []
for path in ["/etc/apt/sources.list"] + sorted(glob.glob("/etc/apt/sources.list.d/*.list")):
    try:
        lines = open(path).read().splitlines()
    except OSError:
        continue
    for line in lines:
        m = re.match(r"\s*deb\s+(\[[^]]*\]\s+)?(\S+)\s+(\S+)\s+(.*)", line)
        if m and "/debian" in m.group(2):
            stanzas.append((m.group(2), m.group(3), m.group(4)))
for path in sorted(glob.glob("/etc/apt/sources.list.d/*.sources")):
    for block in open(path).read().split("\n\n"):
        fields = dict(re.findall(r"^(\w[\w-]*):\s*(.*)$", block, re.M))
        if "deb" in fields.get("Types", "").split() and "/debian" in fields.get("URIs", ""):
            for uri in fields["URIs"].split():
                stanzas.append((uri, fields.get("Suites", ""), fields.get("Components", "main")))
with open(sys.argv[1], "w") as out:
    for uri, suites, comps in stanzas:
        out.write("Types: deb-src\nURIs: %s\nSuites: %s\nComponents: %s\n\n" % (uri, suites, comps))
PY
  local opts=(-o Dir::Etc::sourcelist=/dev/null -o "Dir::Etc::sourceparts=$apt_dir/parts"
              -o "Dir::State::Lists=$apt_dir/lists" -o "Dir::Cache=$apt_dir/cache")
  $sudo apt-get "${opts[@]}" -qq update >&2
  # Newest first; a mirror may list a version whose files it no longer has.
  local v
  for v in $(apt-cache "${opts[@]}" showsrc --only-source openssl | sed -n 's/^Version: //p' | sort -rV | uniq); do
    if (cd "$work/dl" && $sudo apt-get "${opts[@]}" -qq source --download-only "openssl=$v" >&2 2>&1); then
      echo "$v"
      return 0
    fi
  done
  echo "openssl: no openssl source package could be fetched" >&2
  return 1
}

build_openssl() {
  local work version dest
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  version=$(fetch_openssl_source "$work")
  dest=$cache_root/${version}_$config_key
  echo "openssl: building OpenSSL $version for mingw64, configuration $config_key (a few minutes)" >&2
  # apt checked the files against the signed archive index already.
  dpkg-source -x "$work"/dl/openssl_"${version#*:}".dsc "$work/openssl" >/dev/null 2>&1
  (
    cd "$work/openssl"
    ./Configure "${openssl_options[@]}" --cross-compile-prefix=x86_64-w64-mingw32- >/dev/null
    make -j"$jobs" build_libs OPENSSLDIR="$win_openssldir" ENGINESDIR="$win_libdir/engines-3" \
      MODULESDIR="$win_libdir/ossl-modules" >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
    grep -aq "$win_openssldir" libcrypto.a || { echo "openssl: OPENSSLDIR not set in libcrypto" >&2; exit 1; }
  )
  $sudo mkdir -p "$cache_root"
  $sudo rm -rf "$dest.tmp"
  $sudo mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
  $sudo cp "$work/openssl/libcrypto.a" "$work/openssl/libssl.a" "$dest.tmp/lib/"
  $sudo cp -r "$work/openssl/include/openssl" "$dest.tmp/include/"
  # The licence travels with every program linked against these libraries.
  $sudo cp "$work/openssl/LICENSE.txt" "$dest.tmp/"
  $sudo mv "$dest.tmp" "$dest"
}

# Two builds at once (the Windows tests and the packages) build it once.
exec {lock}>"${TMPDIR:-/tmp}/velmora-openssl-mingw64-$config_key.lock"
flock "$lock"
version=$(newest_cached_openssl)
if [ -z "$version" ]; then
  started=$SECONDS
  build_openssl
  version=$(newest_cached_openssl)
  echo "openssl: built in $((SECONDS - started)) s" >&2
fi
echo "$cache_root/$version"
