#!/usr/bin/env bash
# Chaos: the link between the connector and the relay turns into a black hole
# (every packet dropped: no reset, no ICMP error), in two cases:
#   command  while a shell command runs (a sleep, then a marker file);
#   tunnel   while a tunnel carries a stream to a service on the connector's
#            side.
# Prints how long the connector took to say "disconnected" after the cut, and
# to reconnect once the link is back. Checks that the command ran to its end
# (a lost connection costs a command its reply, never its run), that the
# tunnel's connection to its service was closed, that the connector
# reconnected and answers the next command (and, in the tunnel case, carries
# a new tunnel whole), and that it then holds as many descriptors and threads
# as before the cut, with no process left behind. A SIGTERM ends each case.
#
#   bench/blackholed_link.sh BUILD_DIR [--case command|tunnel] [--outage SECONDS] [--command-seconds N]
#
#   --case             run only this case (default: both)
#   --outage           how long the link stays cut after the connector said
#                      "disconnected", so that reconnects run into the hole
#                      (default 0: the link comes back at once)
#   --command-seconds  how long the command of the command case runs (default 20)
#
# The keep-alive pings after 20 s of silence and waits 10 s for the answer, so
# "disconnected" should come about 30 s after the cut, or when the command
# ends if it runs longer.
#
# Needs root: the connector and the relay run in two network namespaces of
# their own joined by a veth pair, and the cut is an nftables rule in each
# that drops what arrives on the veth. The machine's own network is left
# alone; the namespaces and every process go when the script ends.
set -Eeuo pipefail
script=blackholed_link
build=${1:?usage: bench/blackholed_link.sh BUILD_DIR [--case command|tunnel] [--outage SECONDS] [--command-seconds N]}
shift
cases=(command tunnel)
outage=0
command_seconds=20
while (($#)); do
  case $1 in
    --case) cases=("$2") ;;
    --outage) outage=$2 ;;
    --command-seconds) command_seconds=$2 ;;
    *) echo "$script: unknown option $1" >&2 && exit 2 ;;
  esac
  shift 2
done
bin=$build/apps
tunnel_connector=$build/bench/tunnel_connector
[ "$(id -u)" -eq 0 ] || { echo "$script: needs root for its network namespaces" >&2 && exit 1; }
# The relay's address is not loopback: a proxy in the environment would be used.
unset http_proxy HTTP_PROXY https_proxy HTTPS_PROXY

work=$(mktemp -d)
# shellcheck source-path=SCRIPTDIR source=chaos_support.sh
. "$(dirname "$0")/chaos_support.sh"

connector_ns=norvane-chaos-$$-connector
relay_ns=norvane-chaos-$$-relay
connector_address=192.0.2.1
relay_address=192.0.2.2
service_port=7000
started=()  # pids of the processes started for the case that runs
groups=()   # process groups of the commands that the connector ran
namespaces=()

stop_started() {
  local pid group
  for group in "${groups[@]}"; do kill -KILL -- "-$group" 2>/dev/null || true; done
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  started=()
  groups=()
}
cleanup() {
  stop_started
  local ns
  for ns in "${namespaces[@]}"; do ip netns del "$ns" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "failed (status $?) at line $LINENO: $BASH_COMMAND"' ERR

# Two namespaces, each with its loopback and one end of the veth pair, and an
# nftables input chain that is empty until the cut.
for ns in "$connector_ns" "$relay_ns"; do
  ip netns add "$ns"
  namespaces+=("$ns")
  ip -n "$ns" link set lo up
  ip netns exec "$ns" nft 'add table inet chaos; add chain inet chaos input { type filter hook input priority 0; policy accept; }'
done
ip link add veth0 netns "$connector_ns" type veth peer name veth0 netns "$relay_ns"
ip -n "$connector_ns" address add "$connector_address/24" dev veth0
ip -n "$relay_ns" address add "$relay_address/24" dev veth0
ip -n "$connector_ns" link set veth0 up
ip -n "$relay_ns" link set veth0 up

cut_link() {
  local ns
  for ns in "$connector_ns" "$relay_ns"; do ip netns exec "$ns" nft add rule inet chaos input iifname veth0 drop; done
}
restore_link() {
  local ns
  for ns in "$connector_ns" "$relay_ns"; do ip netns exec "$ns" nft flush chain inet chaos input; done
}

# The service on the connector's side: takes one connection and writes what
# it receives to $work/$1; sets service_pid.
start_service() {
  ip netns exec "$connector_ns" socat -u "TCP-LISTEN:$service_port,bind=127.0.0.1,reuseaddr" \
    "OPEN:$work/$1,creat,trunc" 2>>"$work/service.log" &
  service_pid=$!
  started+=("$service_pid")
  wait_until 30 service_listening || fail "the service did not start"
}
service_listening() {
  ip netns exec "$connector_ns" ss -Hltn "sport = :$service_port" | grep -q .
}

# Bytes the service has received so far.
service_bytes() { stat -c %s "$work/$1" 2>/dev/null || echo 0; }
received_more_than() { [ "$(service_bytes "$1")" -gt "$2" ]; }

run_case() {
  local name=$1
  local what="while a command runs"
  [ "$name" = command ] || what="during a tunnel transfer"
  echo "== case: the link turns into a black hole $what"
  local code home=$work/home-$name log=$work/connector-$name.log
  code="HOLE$((RANDOM % 10))-$(printf '%05d' $((RANDOM % 100000)))"
  mkdir -p "$home"

  local relay_options=()
  [ "$name" = tunnel ] && relay_options=(--tunnel chaos/sink)
  start_relay "relay-$name.log" ip netns exec "$relay_ns" "$bin/norvane-relay-dev" --address "$relay_address" \
    --port 0 --code "$code" "${relay_options[@]}"
  local connector=("$bin/norvane-connector")
  [ "$name" = tunnel ] && connector=("$tunnel_connector" --target "chaos/sink=127.0.0.1:$service_port")
  HOME=$home ip netns exec "$connector_ns" "${connector[@]}" --relay "$relay_url" --pairing-code "$code" \
    >"$log" 2>&1 </dev/null {relay_in}>&- &
  local connector_pid=$!
  started+=("$connector_pid")
  wait_for_line 60 "$log" 'authenticated to session' || fail "the connector did not connect"

  # A first command fills the connector's pools; then its descriptors and
  # threads are counted, idle.
  send_command "$(shell_command warm-up 'echo warm-up')"
  expect_reply "$relay_log" warm-up '"ok":true'
  local before
  before=$(usage_of "$connector_pid")

  local marker=$work/command-ended sleep_pid="" tunnel_port="" client_pid=""
  if [ "$name" = command ]; then
    # A sleep whose command line no other process has.
    local sleep_line
    sleep_line="sleep $command_seconds.$((RANDOM % 900 + 100))"
    send_command "$(shell_command long "$sleep_line; touch $marker" $((command_seconds + 60)))"
    sleep_pid=$(pid_of_command "$sleep_line") || fail "the command did not start"
    groups+=("$(ps -o pgid= -p "$sleep_pid" | tr -d ' ')")
  else
    start_service stream
    tunnel_port=$(grep -o "tunnel chaos/sink: connect to $relay_address:[0-9]*" "$relay_log" | grep -o '[0-9]*$')
    ip netns exec "$relay_ns" socat -u /dev/zero "TCP:$relay_address:$tunnel_port" 2>>"$work/client.log" &
    client_pid=$!
    started+=("$client_pid")
    wait_until 60 received_more_than stream $((4 * 1024 * 1024)) || fail "no stream came through the tunnel"
  fi

  cut_link
  local cut_at noticed_at restored_at
  cut_at=$(now)
  local received_at_cut=""
  [ "$name" = tunnel ] && received_at_cut=$(service_bytes stream)
  wait_for_line $((command_seconds + 120)) "$log" 'disconnected:' || fail "the connector never noticed the black hole"
  noticed_at=$(now)
  echo "disconnected $(seconds_between "$cut_at" "$noticed_at") s after the cut: $(grep 'disconnected:' "$log" | head -1)"

  if [ "$name" = command ]; then
    [ -e "$marker" ] || fail "the command did not run to its end"
    not_running "$sleep_pid" || fail "the command's sleep still runs"
    echo "the command ran to its end; its reply was lost with the connection"
  else
    wait_until 30 not_running "$service_pid" || fail "the tunnel's connection to its service stayed open"
    echo "the tunnel was closed after $((received_at_cut / 1048576)) MiB had reached the service"
  fi

  if [ "$outage" -gt 0 ]; then
    sleep "$outage"
    echo "link cut for $outage s more: $(grep -c 'connecting to' "$log") connection attempts so far"
  fi
  restore_link
  restored_at=$(now)
  wait_for_line 120 "$log" 'authenticated to session' 2 || fail "the connector did not reconnect"
  echo "reconnected $(seconds_between "$restored_at") s after the link came back" \
    "($(seconds_between "$cut_at") s after the cut)"

  send_command "$(shell_command next 'echo next-command')"
  expect_reply "$relay_log" next '"stdout":"next-command\n"'
  echo "the next command was answered"
  if [ "$name" = tunnel ]; then
    # A new tunnel carries 1 MiB whole; the client's end of the stream closes it.
    start_service after
    head -c 1048576 /dev/urandom >"$work/sent"
    ip netns exec "$relay_ns" socat -u "OPEN:$work/sent" "TCP:$relay_address:$tunnel_port" 2>>"$work/client.log"
    wait_until 60 not_running "$service_pid" || fail "the new tunnel did not close after the stream"
    cmp -s "$work/sent" "$work/after" || fail "the new tunnel did not carry the stream whole"
    echo "a new tunnel carried 1 MiB whole"
  fi

  expect_usage "$connector_pid" 20 "$before"
  expect_no_children "$connector_pid"
  stop_connector "$connector_pid" "$log"
  echo "stopped by SIGTERM with status 0"
  stop_started
}

for name in "${cases[@]}"; do
  case $name in
    command | tunnel) run_case "$name" ;;
    *) fail "unknown case $name (command or tunnel)" ;;
  esac
done
