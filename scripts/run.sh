#!/usr/bin/env bash
# Installs what is needed, builds, runs one session through the core library against the
# loopback test host, then runs the client program with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

# The test host on loopback, printing its port and the session tag.
source scripts/loopback_host.sh
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
loopback_host_start "$workdir"
echo "== a session through build/core/libvorna_core.so with the test host on 127.0.0.1:$port"
status=0
build/testing/e2e/vorna_session_walk build/core/libvorna_core.so 127.0.0.1 "$port" "$tag" \
  2>"$workdir/library.log" || status=$?
loopback_host_stop
if [ "$status" -ne 0 ]; then
  echo "the session did not complete (exit $status); the library's log:" >&2
  tail -n 40 "$workdir/library.log" >&2
  exit "$status"
fi

rm -rf "$workdir"
trap - EXIT

echo "== the client program"
exec build/client/app/vorna_client_cli "$@"
