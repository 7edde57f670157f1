#!/usr/bin/env bash
# Installs what is needed, builds, runs one session through the core library against the
# loopback test host, then runs the client program with the arguments given.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
bash scripts/build.sh

# The test host on loopback: TLS signalling, then encrypted UDP media with the control
# channels. It prints its listening port and the session tag a client must present.
workdir=$(mktemp -d)
trap 'rm -rf "$workdir"' EXIT
coproc HOST { exec /usr/bin/python3 testing/host/signal_host.py --mode trusted --media \
  --answer-media none --workdir "$workdir" 2>"$workdir/host.log"; }
host_pid=$HOST_PID
port="" tag=""
while { [ -z "$port" ] || [ -z "$tag" ]; } && read -r key value <&"${HOST[0]}"; do
  case $key in
    PORT) port=$value ;;
    TAG) tag=$value ;;
  esac
done
# The host's further event lines go to a file, so its output never blocks it. (A background
# job does not inherit the coprocess's descriptor: it gets a copy.)
exec {host_out}<&"${HOST[0]}"
cat <&"$host_out" >"$workdir/host.out" &
echo "== a session through build/core/libvorna_core.so with the test host on 127.0.0.1:$port"
status=0
build/testing/e2e/vorna_session_walk build/core/libvorna_core.so 127.0.0.1 "$port" "$tag" \
  2>"$workdir/library.log" || status=$?
kill "$host_pid" 2>/dev/null || true
wait "$host_pid" 2>/dev/null || true
if [ "$status" -ne 0 ]; then
  echo "the session did not complete (exit $status); the library's log:" >&2
  tail -n 40 "$workdir/library.log" >&2
  exit "$status"
fi

rm -rf "$workdir"
trap - EXIT

echo "== the client program"
exec build/client/app/vorna_client_cli "$@"
