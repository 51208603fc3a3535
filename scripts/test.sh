#!/usr/bin/env bash
# One command from a fresh clone to a full test run: installs what is missing,
# builds everything (release build with debug info, in build/) and runs CTest.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DCMAKE_BUILD_TYPE=RelWithDebInfo >/dev/null
cmake --build build
ctest --test-dir build --output-on-failure --timeout 300 -j "$(nproc)" "$@"
