#!/usr/bin/env bash
# Idle memory of the tray application next to the command-line connector's,
# both paired with the development relay and left alone for a while: resident
# set (RSS) and proportional set (PSS) from /proc/<pid>/smaps_rollup. The tray
# runs on a virtual display (Xvfb) with a tray host (trayer).
#
#   bench/desktop_memory.sh [BUILD_DIR] [IDLE_SECONDS]   (default build/release, 20)
set -euo pipefail
cd "$(dirname "$0")/.."
build_dir=${1:-build/release}
idle=${2:-20}
bin=$build_dir/apps

work=$(mktemp -d)
pids=()
cleanup() {
  local pid
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${pids[@]}"; do wait "$pid" 2>/dev/null || true; done
  rm -rf "$work"
}
trap cleanup EXIT

wait_for() {
  local tenths=$1
  shift
  for _ in $(seq "$tenths"); do
    if "$@"; then return 0; fi
    sleep 0.1
  done
  echo "desktop_memory: gave up waiting for: $*" >&2
  exit 1
}

# One development relay per connector: a pairing code is good for one pairing.
start_relay() {
  "$bin/norvane-relay-dev" --port 0 --code "$2" >"$work/$1.log" 2>&1 </dev/null &
  pids+=($!)
  wait_for 100 grep -q 'listening on' "$work/$1.log"
  grep -o 'http://127.0.0.1:[0-9]*' "$work/$1.log" | head -1
}

figures() {
  awk -v name="$1" '/^Rss:/ {rss=$2} /^Pss:/ {pss=$2} END {printf "%-28s %10.1f %10.1f\n", name, rss/1024, pss/1024}' \
    "/proc/$2/smaps_rollup"
}

exec 3>"$work/display"
Xvfb -displayfd 3 -screen 0 800x500x24 -nolisten tcp -noreset >"$work/xvfb.log" 2>&1 &
pids+=($!)
exec 3>&-
wait_for 100 test -s "$work/display"
DISPLAY=":$(head -1 "$work/display")"
export DISPLAY
unset DBUS_SESSION_BUS_ADDRESS WAYLAND_DISPLAY
export QT_QPA_PLATFORM=xcb
trayer --edge top --align right --widthtype request --height 28 >"$work/trayer.log" 2>&1 &
pids+=($!)
wait_for 100 bash -c 'xdotool search --classname trayer >/dev/null 2>&1'

desktop_relay=$(start_relay desktop-relay BENCH-22222)
mkdir -p "$work/desktop-home"
HOME="$work/desktop-home" NORVANE_PAIRING_CODE=BENCH-22222 "$bin/norvane-connector-desktop" --relay "$desktop_relay" \
  >"$work/desktop.log" 2>&1 &
desktop_pid=$!
pids+=("$desktop_pid")

cli_relay=$(start_relay cli-relay BENCH-33333)
mkdir -p "$work/cli-home"
HOME="$work/cli-home" "$bin/norvane-connector" --relay "$cli_relay" --pairing-code BENCH-33333 \
  >"$work/cli.log" 2>&1 &
cli_pid=$!
pids+=("$cli_pid")

wait_for 300 grep -q ' websocket-connected$' "$work/desktop-home/ostrel_connector.log"
wait_for 300 grep -q 'authenticated' "$work/cli.log"
sleep "$idle"

echo "idle memory after ${idle} s connected to the development relay ($build_dir)"
printf "%-28s %10s %10s\n" "" "RSS MiB" "PSS MiB"
figures "norvane-connector-desktop" "$desktop_pid"
figures "norvane-connector" "$cli_pid"
