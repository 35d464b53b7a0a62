#!/usr/bin/env bash
# Chaos: the relay is restarted (ended, then started again on the same port
# with the session kept in its state file) while the connector runs a long
# command. The command runs to its end and writes a marker file; its reply
# is lost with the connection. Then the connector reconnects after its pause,
# on the same session, and answers the next command. Prints when the command
# ended, the disconnected line and the reconnect, measured from the restart.
# Checks that the state file is owner-only, that the command ran to its end
# before the connector reconnected, that the lost reply was not sent again,
# that the next command was answered, and that the connector then holds as
# many descriptors and threads as before, with no process left behind; a
# SIGTERM ends it.
#
#   bench/restarted_relay.sh BUILD_DIR [--command-seconds N]    (default 30)
set -Eeuo pipefail
script=restarted_relay
build=${1:?usage: bench/restarted_relay.sh BUILD_DIR [--command-seconds N]}
shift
command_seconds=30
while (($#)); do
  case $1 in
    --command-seconds) command_seconds=$2 ;;
    *) echo "$script: unknown option $1" >&2 && exit 2 ;;
  esac
  shift 2
done
bin=$build/apps

work=$(mktemp -d)
# shellcheck source-path=SCRIPTDIR source=chaos_support.sh
. "$(dirname "$0")/chaos_support.sh"

started=()  # pids of the processes started here
group=""    # process group of the long command
cleanup() {
  [ -z "$group" ] || kill -KILL -- "-$group" 2>/dev/null || true
  local pid
  for pid in "${started[@]}"; do kill -KILL "$pid" 2>/dev/null || true; done
  for pid in "${started[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT
trap 'fail "failed (status $?) at line $LINENO: $BASH_COMMAND"' ERR

state=$work/relay-state.json
code="RESTA-$(printf '%05d' $((RANDOM % 100000)))"
start_relay relay-first.log "$bin/norvane-relay-dev" --port 0 --code "$code" --state "$state"
first_relay_pid=$relay_pid
port=${relay_url##*:}
[ "$(stat -c %a "$state")" = 600 ] || fail "the state file has mode $(stat -c %a "$state"), not 600"
grep -q '"session_secret"' "$state" || fail "the state file holds no session secret"

log=$work/connector.log
mkdir -p "$work/home"
HOME="$work/home" "$bin/norvane-connector" --relay "$relay_url" --pairing-code "$code" >"$log" 2>&1 </dev/null {relay_in}>&- &
connector_pid=$!
started+=("$connector_pid")
wait_for_line 60 "$log" 'authenticated to session' || fail "the connector did not connect"

# A first command fills the connector's pools; then its descriptors and
# threads are counted, idle.
send_command "$(shell_command warm-up 'echo warm-up')"
expect_reply "$relay_log" warm-up '"ok":true'
before=$(usage_of "$connector_pid")

# The long command: a sleep whose command line no other process has, then
# the marker.
marker=$work/command-ended
sleep_line="sleep $command_seconds.$((RANDOM % 900 + 100))"
send_command "$(shell_command long "$sleep_line; touch $marker" $((command_seconds + 60)))"
sleep_pid=$(pid_of_command "$sleep_line") || fail "the command did not start"
group=$(ps -o pgid= -p "$sleep_pid" | tr -d ' ')

kill -TERM "$first_relay_pid"
wait "$first_relay_pid" || true
restarted_at=$(now)
start_relay relay-second.log "$bin/norvane-relay-dev" --port "$port" --code "RESTB-$(printf '%05d' $((RANDOM % 100000)))" \
  --state "$state"
echo "relay restarted on port $port in $(seconds_between "$restarted_at") s"

# Once the connector is back, the command must have run to its end.
wait_for_line $((command_seconds + 90)) "$log" 'authenticated to session' 2 || fail "the connector did not reconnect"
reconnected_at=$(now)
[ -e "$marker" ] || fail "the connector reconnected before the command had ended"
not_running "$sleep_pid" || fail "the command's sleep still runs"
ended_at=$(stat -c %.9Y "$marker")
echo "command ended $(seconds_between "$restarted_at" "$ended_at") s after the restart (it ran its $command_seconds s)"
echo "the connector's account of it: $(grep 'disconnected:' "$log" | head -1)"
echo "reconnected $(seconds_between "$restarted_at" "$reconnected_at") s after the restart," \
  "$(seconds_between "$ended_at" "$reconnected_at") s after the command's end"
sessions=$(grep -o 'authenticated to session .*' "$log" | sort -u | wc -l)
[ "$sessions" -eq 1 ] || fail "the connector came back on another session"

send_command "$(shell_command next 'echo next-command')"
expect_reply "$relay_log" next '"stdout":"next-command\n"'
echo "the next command was answered by the restarted relay's connector"
if grep -qF '[relay] <- {"command_id":"long"' "$relay_log"; then fail "the lost reply was sent again"; fi

expect_usage "$connector_pid" 20 "$before"
expect_no_children "$connector_pid"
stop_connector "$connector_pid" "$log"
echo "stopped by SIGTERM with status 0"
