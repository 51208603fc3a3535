#!/usr/bin/env bash
# The Windows build: cross-compiles the client and its unit tests for 64-bit
# Windows into build-windows/ (velmora-client.exe and tests/unit_tests.exe, linked
# statically: they need no DLL beyond Windows' own), then runs them under
# Wine: the version report byte for byte, the unit tests, and the client
# against the Linux development server on loopback.
#
# OpenSSL for Windows is built once from Debian's own source package and kept
# in $VELMORA_OPENSSL_CACHE (default /var/cache/velmora/openssl-mingw64), one
# directory per source version; a later run reuses the newest one there.
# VELMORA_WINDOWS_TESTS=0 builds without running anything under Wine.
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

bash scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest

sudo=""
[ "$(id -u)" -eq 0 ] || sudo="sudo"

newest_cached_openssl() {
  [ -d "$cache_root" ] || return 0
  find "$cache_root" -mindepth 1 -maxdepth 1 -type d ! -name '*.tmp*' -printf '%f\n' | sort -V | tail -n 1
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
  echo "windows: no openssl source package could be fetched" >&2
  return 1
}

build_openssl() {
  local work version dest
  work=$(mktemp -d)
  trap 'rm -rf "$work"' RETURN
  version=$(fetch_openssl_source "$work")
  dest=$cache_root/$version
  echo "windows: building OpenSSL $version for mingw64 (a few minutes)" >&2
  # apt checked the files against the signed archive index already.
  dpkg-source -x "$work"/dl/openssl_"${version#*:}".dsc "$work/openssl" >/dev/null 2>&1
  (
    cd "$work/openssl"
    ./Configure mingw64 no-shared no-tests --cross-compile-prefix=x86_64-w64-mingw32- >/dev/null
    make -j"$jobs" build_libs OPENSSLDIR="$win_openssldir" ENGINESDIR="$win_libdir/engines-3" \
      MODULESDIR="$win_libdir/ossl-modules" >build.log 2>&1 || { tail -n 40 build.log >&2; exit 1; }
    grep -aq "$win_openssldir" libcrypto.a || { echo "windows: OPENSSLDIR not set in libcrypto" >&2; exit 1; }
  )
  $sudo mkdir -p "$cache_root"
  $sudo rm -rf "$dest.tmp"
  $sudo mkdir -p "$dest.tmp/lib" "$dest.tmp/include"
  $sudo cp "$work/openssl/libcrypto.a" "$work/openssl/libssl.a" "$dest.tmp/lib/"
  $sudo cp -r "$work/openssl/include/openssl" "$dest.tmp/include/"
  $sudo mv "$dest.tmp" "$dest"
}

version=$(newest_cached_openssl)
if [ -z "$version" ]; then
  started=$SECONDS
  build_openssl
  version=$(newest_cached_openssl)
  echo "windows: OpenSSL built in $((SECONDS - started)) s" >&2
fi
openssl_dir=$cache_root/$version
echo "windows: OpenSSL $version from $openssl_dir" >&2

cmake -S . -B build-windows -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_BUILD_BENCH=OFF \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  -DOPENSSL_INCLUDE_DIR="$openssl_dir/include" \
  -DLIB_EAY="$openssl_dir/lib/libcrypto.a" \
  -DSSL_EAY="$openssl_dir/lib/libssl.a" >/dev/null
started=$SECONDS
cmake --build build-windows -j"$jobs" --target velmora-client unit_tests
echo "windows: client and unit tests built in $((SECONDS - started)) s" >&2

[ "${VELMORA_WINDOWS_TESTS:-1}" = 0 ] && exit 0

# The smoke test's other end is the Linux development server.
if [ ! -x build/velmora-devserver ]; then
  bash scripts/setup.sh
  cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
  cmake --build build -j"$jobs" --target velmora-devserver
fi

exec python3 scripts/windows_wine_tests.py build-windows build/velmora-devserver
