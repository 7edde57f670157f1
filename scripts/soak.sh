#!/usr/bin/env bash
# Soaks the built core library against the loopback test host: one long session with the
# control channel busy, one idle session, or many sessions in turn in one process, printing
# what the process holds as it goes (build/testing/e2e/vorna_session_soak; its head explains
# the figures and the environment it reads). Run after scripts/build.sh:
#   bash scripts/soak.sh long 1800 20   # 30 minutes, an APDU every 20 ms
#   bash scripts/soak.sh idle 600       # 10 minutes with nothing sent by the application
#   bash scripts/soak.sh many 300 25    # 300 sessions, figures every 25
# SOAK_BUILD names another build folder (build-asan for LeakSanitizer at the end). The library
# writes under the caller's XDG_DATA_HOME (its log files with SOAK_FILE_LOG=1).
set -euo pipefail
cd "$(dirname "$0")/.."
[ $# -ge 2 ] || { sed -n 2,10p "$0" >&2; exit 2; }
build=${SOAK_BUILD:-build}
source scripts/loopback_host.sh
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
# A session's SPI of its own, as the end-to-end tests do: a host of another run still sending
# to a reused local port cannot reach this session.
spi=$((4096 + RANDOM * 32768 + RANDOM))
loopback_host_start "$workdir" --answer-spi "$spi"
status=0
"$build/testing/e2e/vorna_session_soak" "$build/core/libvorna_core.so" 127.0.0.1 "$port" "$tag" \
  "$@" || status=$?
loopback_host_stop
exit "$status"
