# The loopback test host (test equipment) for the scripts that run sessions through the core
# library; sourced. It speaks TLS signalling, then encrypted UDP media with the control channels.
#   loopback_host_start WORKDIR [HOST OPTIONS...]  sets host_pid, port and tag (the session tag a
#                                                  client must present)
#   loopback_host_stop                             ends it
loopback_host_start() {
  local workdir=$1
  shift
  coproc HOST { exec /usr/bin/python3 testing/host/signal_host.py --mode trusted --media \
    --answer-media none --workdir "$workdir" "$@" 2>"$workdir/host.log"; }
  host_pid=$HOST_PID
  port="" tag=""
  local key value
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
}

loopback_host_stop() {
  kill "$host_pid" 2>/dev/null || true
  wait "$host_pid" 2>/dev/null || true
}
