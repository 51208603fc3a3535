#!/usr/bin/env bash
# Release packages, one command from a fresh clone. Builds the client for
# Linux (build-release/) and for Windows (build-windows-release/) with the
# size settings of VELMORA_SMALL and writes dist/:
#
#   velmora-client_VERSION_amd64.deb                the client, its manual page,
#                                                   the README, the service unit
#   velmora-client-VERSION-windows-x86_64.zip       the stripped .exe, licences,
#                                                   a README for Windows
#   SHA256SUMS
#
# VERSION is the one the client reports for -version. Then it checks what it
# made: lintian finds no error in the .deb, and the .exe from the zip prints
# the same version report under Wine (VELMORA_PACKAGE_CHECKS=0 skips both).
set -euo pipefail
cd "$(dirname "$0")/.."

jobs=${VELMORA_JOBS:-$(nproc)}
checks=${VELMORA_PACKAGE_CHECKS:-1}
maintainer="Velmora developers <packages@velmora.dev>"

extra=(dpkg-dev zip g++-mingw-w64-x86-64-posix)
[ "$checks" = 0 ] || extra+=(lintian wine wine64)
bash scripts/setup.sh "${extra[@]}"

# Every date inside the packages is the commit's, so the same commit gives
# the same files.
SOURCE_DATE_EPOCH=$(git log -1 --format=%ct 2>/dev/null || date +%s)
export SOURCE_DATE_EPOCH
release_date=$(date -u -d "@$SOURCE_DATE_EPOCH" +%Y-%m-%d)

started=$SECONDS
# Debian's hardening besides its defaults: checked buffer functions, and every
# symbol bound at start so the relocations can be made read-only.
cmake -S . -B build-release -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SMALL=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DCMAKE_CXX_FLAGS="-D_FORTIFY_SOURCE=2" -DCMAKE_EXE_LINKER_FLAGS="-Wl,-z,now" >/dev/null
cmake --build build-release -j"$jobs" --target velmora-client
echo "package: Linux client built in $((SECONDS - started)) s" >&2

report=$(build-release/velmora-client -version)
version=$(python3 -c 'import json, sys; print(json.loads(sys.argv[1])["version"])' "$report")
echo "package: version $version" >&2

started=$SECONDS
openssl_dir=$(bash scripts/mingw_openssl.sh)
cmake -S . -B build-windows-release -G Ninja \
  -DCMAKE_TOOLCHAIN_FILE=cmake/mingw-w64-x86_64.cmake \
  -DCMAKE_BUILD_TYPE=RelWithDebInfo -DVELMORA_SMALL=ON \
  -DVELMORA_BUILD_TESTS=OFF -DVELMORA_BUILD_BENCH=OFF \
  -DOPENSSL_USE_STATIC_LIBS=ON \
  -DOPENSSL_INCLUDE_DIR="$openssl_dir/include" \
  -DLIB_EAY="$openssl_dir/lib/libcrypto.a" \
  -DSSL_EAY="$openssl_dir/lib/libssl.a" >/dev/null
cmake --build build-windows-release -j"$jobs" --target velmora-client
echo "package: Windows client built in $((SECONDS - started)) s" >&2

rm -rf dist build-release/stage
mkdir -p dist build-release/stage

# --- The Debian package -----------------------------------------------------
deb_name=velmora-client_${version}_amd64
root=build-release/stage/$deb_name
doc=$root/usr/share/doc/velmora-client
install -d -m 0755 "$root/DEBIAN" "$root/usr/bin" "$root/usr/share/man/man1" "$doc/examples" \
  "$root/lib/systemd/system"
# Debian's own stripping: symbols and the compiler's notes go, the build ID stays.
strip --remove-section=.comment --remove-section=.note -o "$root/usr/bin/velmora-client" \
  build-release/velmora-client
chmod 0755 "$root/usr/bin/velmora-client"
build-release/velmora-client -h 2>&1 | python3 packaging/manpage.py "$version" "$release_date" \
  | gzip -9n >"$root/usr/share/man/man1/velmora-client.1.gz"
gzip -9nc README.md >"$doc/README.md.gz"
install -m 0644 packaging/copyright "$doc/copyright"
install -m 0644 packaging/tunnel.env "$doc/examples/tunnel.env"
install -m 0644 "packaging/velmora-client@.service" "$root/lib/systemd/system/"
changelog_date=$(date -u -R -d "@$SOURCE_DATE_EPOCH")
printf 'velmora-client (%s) unstable; urgency=medium\n\n  * Release %s.\n\n -- %s  %s\n' \
  "$version" "$version" "$maintainer" "$changelog_date" | gzip -9n >"$doc/changelog.gz"

# The dependencies are the packages of the shared libraries the client links,
# with the versions their symbols need.
shlibs=build-release/stage/shlibs
mkdir -p "$shlibs/debian"
printf 'Source: velmora-client\n\nPackage: velmora-client\nArchitecture: amd64\n' >"$shlibs/debian/control"
depends=$(cd "$shlibs" && dpkg-shlibdeps -O "-e$OLDPWD/$root/usr/bin/velmora-client" 2>/dev/null \
  | sed -n 's/^shlibs:Depends=//p')
[ -n "$depends" ] || { echo "package: dpkg-shlibdeps found no dependencies" >&2; exit 1; }

cat >"$root/DEBIAN/control" <<EOF
Package: velmora-client
Version: $version
Architecture: amd64
Maintainer: $maintainer
Installed-Size: $(du -sk --exclude=DEBIAN "$root" | cut -f1)
Depends: $depends
Section: net
Priority: optional
Description: tunnel client that exposes a local TCP, UDP or HTTP service
 velmora-client keeps one control connection to a tunnel server, registers
 a local TCP service, UDP service or web origin, and carries the traffic the
 server receives for it to the local service and back. It reconnects by
 itself and shows a live dashboard when run in a terminal.
 .
 The package includes a systemd template unit, velmora-client@.service, that
 runs one tunnel per instance under a dynamic user with a locked-down
 sandbox.
EOF
(cd "$root" && find . -path ./DEBIAN -prune -o -type f -printf '%P\0' | sort -z | xargs -0 md5sum) \
  >"$root/DEBIAN/md5sums"
chmod 0644 "$root/DEBIAN/control" "$root/DEBIAN/md5sums"
find "$root" -type d -exec chmod 0755 {} +
dpkg-deb --root-owner-group -Zxz --build "$root" "dist/$deb_name.deb" >/dev/null

# --- The Windows zip --------------------------------------------------------
zip_name=velmora-client-${version}-windows-x86_64
zroot=build-release/stage/$zip_name
mkdir -p "$zroot/licenses"
x86_64-w64-mingw32-strip -o "$zroot/velmora-client.exe" build-windows-release/velmora-client.exe
# Windows' own editors want CR LF.
sed "s/@VERSION@/$version/; s/\$/\r/" packaging/README.Windows.txt >"$zroot/README.txt"
if [ -f "$openssl_dir/LICENSE.txt" ]; then
  cp "$openssl_dir/LICENSE.txt" "$zroot/licenses/OpenSSL.txt"
else
  cp /usr/share/common-licenses/Apache-2.0 "$zroot/licenses/OpenSSL.txt"
fi
# Boost's licence text, as Debian's copyright file of Boost quotes it.
awk '/^License: BSL-1.0$/ { take = 1; text = ""; next }
     take && /^ / { line = substr($0, 2); if (line == ".") line = ""; text = text line "\n"; next }
     take { take = 0; if (text != "") { printf "%s", text; exit } }' \
  /usr/share/doc/libboost1.81-dev/copyright >"$zroot/licenses/Boost.txt"
grep -q "Boost Software License - Version 1.0" "$zroot/licenses/Boost.txt" \
  || { echo "package: Boost's licence text not found" >&2; exit 1; }
# The MinGW-w64 runtime (C runtime start-up, winpthreads) linked into the .exe.
cp /usr/share/doc/mingw-w64-x86-64-dev/copyright "$zroot/licenses/MinGW-w64.txt"
for f in "$zroot"/licenses/*.txt; do sed -i 's/\r$//; s/$/\r/' "$f"; done
find "$zroot" -exec touch -h -d "@$SOURCE_DATE_EPOCH" {} +
(cd build-release/stage && find "$zip_name" | sort | zip -q -X -9 "$OLDPWD/dist/$zip_name.zip" -@)

(cd dist && sha256sum "$deb_name.deb" "$zip_name.zip" >SHA256SUMS)

linux_size=$(stat -c %s "$root/usr/bin/velmora-client")
windows_size=$(stat -c %s "$zroot/velmora-client.exe")
echo "package: velmora-client $linux_size bytes stripped (Linux), velmora-client.exe $windows_size bytes" >&2
ls -l dist >&2

[ "$checks" = 0 ] && exit 0

echo "package: lintian" >&2
lintian --fail-on error --tag-display-limit 0 "dist/$deb_name.deb" >&2

echo "package: the .exe from the zip under Wine" >&2
work=$(mktemp -d)
trap 'WINEPREFIX=$work/prefix wineserver -k 2>/dev/null || true; rm -rf "$work"' EXIT
(cd "$work" && unzip -q "$OLDPWD/dist/$zip_name.zip")
wine_report=$(env -u DISPLAY -u WAYLAND_DISPLAY WINEPREFIX="$work/prefix" WINEDEBUG=-all \
  WINEDLLOVERRIDES="mscoree,mshtml=" wine "$work/$zip_name/velmora-client.exe" -version)
if [ "$wine_report" != "$report" ]; then
  echo "package: the Windows client reports $wine_report, the Linux one $report" >&2
  exit 1
fi
echo "package: under Wine: $wine_report" >&2
