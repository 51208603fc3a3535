#!/usr/bin/env bash
# The Windows build: cross-compiles the client and its unit tests for 64-bit
# Windows into build-windows/ (velmora-client.exe and tests/unit_tests.exe, linked
# statically: they need no DLL beyond Windows' own), then runs them under
# Wine: the version report byte for byte, the unit tests, and the client
# against the Linux development server on loopback.
#
# OpenSSL for Windows is built once from Debian's own source package and kept
# in /var/cache/velmora (scripts/mingw_openssl.sh says how and where).
# VELMORA_WINDOWS_TESTS=0 builds without running anything under Wine.
set -euo pipefail
cd "$(dirname "$0")/.."

bash scripts/setup.sh g++-mingw-w64-x86-64-posix wine wine64 dpkg-dev googletest
openssl_dir=$(bash scripts/mingw_openssl.sh)
jobs=${VELMORA_JOBS:-$(nproc)}
echo "windows: OpenSSL from $openssl_dir" >&2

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
