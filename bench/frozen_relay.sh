#!/usr/bin/env bash
# Chaos: the relay freezes (SIGSTOP) while the connector is connected and
# idle. Prints how long the connector took to say "disconnected", checks that
# it reconnects once the relay runs again, and that a SIGTERM then ends it with
# status 0 and nothing left behind.
#
#   bench/frozen_relay.sh BUILD_DIR     e.g. build/release
#
# The keep-alive pings after 20 s of silence and waits 10 s for the answer,
# so the figure should be about 30 s.
set -Eeuo pipefail
build=${1:?usage: bench/frozen_relay.sh BUILD_DIR}
bin=$build/apps
work=$(mktemp -d)
relay_pid=""
connector_pid=""
cleanup() {
  [ -n "$relay_pid" ] && kill -CONT "$relay_pid" 2>/dev/null && kill "$relay_pid" 2>/dev/null
  [ -n "$connector_pid" ] && kill -KILL "$connector_pid" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
script=frozen_relay
# shellcheck source-path=SCRIPTDIR source=chaos_support.sh
. "$(dirname "$0")/chaos_support.sh"
trap 'fail "failed (status $?) at line $LINENO: $BASH_COMMAND"' ERR

code="FROZE-$(printf '%05d' $((RANDOM % 100000)))"
"$bin/norvane-relay-dev" --port 0 --code "$code" --commands /dev/null >"$work/relay.log" 2>&1 </dev/null &
relay_pid=$!
wait_for_line 30 "$work/relay.log" 'listening on' || fail "the relay did not start"
relay_url=$(grep -o 'http://127.0.0.1:[0-9]*' "$work/relay.log" | head -1) || true

mkdir -p "$work/home"
HOME="$work/home" "$bin/norvane-connector" --relay "$relay_url" --pairing-code "$code" \
  >"$work/connector.log" 2>&1 </dev/null &
connector_pid=$!
wait_for_line 60 "$work/connector.log" 'authenticated to session' || fail "the connector did not connect"

kill -STOP "$relay_pid"
frozen_at=$(date +%s.%N)
wait_for_line 90 "$work/connector.log" 'disconnected:' || fail "the connector never noticed the frozen relay"
noticed_at=$(date +%s.%N)
echo "frozen relay noticed after $(awk -v a="$frozen_at" -v b="$noticed_at" 'BEGIN { printf "%.1f", b - a }') s:" \
  "$(grep 'disconnected:' "$work/connector.log" | head -1)"

kill -CONT "$relay_pid"
wait_for_line 60 "$work/connector.log" 'authenticated to session' 2 || fail "the connector did not reconnect"
echo "reconnected once the relay ran again"

kill -TERM "$connector_pid"
status=0
wait "$connector_pid" || status=$?
connector_pid=""
[ "$status" -eq 0 ] || fail "the connector ended with status $status after SIGTERM"
tail -1 "$work/connector.log" | grep -q 'stopped' || fail "the connector's last line is not 'stopped'"
echo "stopped by SIGTERM with status 0"
