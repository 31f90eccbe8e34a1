#!/usr/bin/env bash
# Installs what is missing, builds a release build and starts Tolvo with the
# arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."

scripts/deps.sh
cmake -S . -B build/release -G Ninja -DCMAKE_BUILD_TYPE=Release -DTOLVO_TESTS=OFF
cmake --build build/release -j "$(nproc)"
exec build/release/src/tolvo "$@"
