#!/usr/bin/env bash
# Configures and builds everything in build/ (Ninja, ccache when present).
set -euo pipefail
cd "$(dirname "$0")/.."
export CCACHE_BASEDIR="$PWD"
# Lets ccache cache the compiles that use precompiled headers.
export CCACHE_SLOPPINESS=pch_defines,time_macros
cmake -S . -B build -G Ninja ${VORNA_CMAKE_ARGS:-} >/dev/null
cmake --build build -j"$(nproc)"
