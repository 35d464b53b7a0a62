# shellcheck shell=bash disable=SC2154 # work, script and started belong to the sourcing script
# Helpers of the chaos scripts, sourced by them. The script sets `work` (its
# temporary directory, whose *.log files a failure prints) and `script` (its
# name, for messages), and start_relay adds to its array `started` (the
# pids it ends on exit), before it calls any of these.

# Ends the script with a message and every log of the run.
fail() {
  [ "$BASHPID" = "$$" ] || exit 1  # reported once, by the main shell
  echo "$script: $*" >&2
  local file
  for file in "$work"/*.log; do
    [ -f "$file" ] && { echo "== $file" >&2; cat "$file" >&2; }
  done
  exit 1
}

# Waits up to $1 seconds until the file $2 holds the fixed text $3 ($4 times
# at least).
wait_for_line() {
  local seconds=$1 file=$2 text=$3 count=${4:-1}
  local deadline=$((SECONDS + seconds)) found
  for (( ; ; )); do
    found=$(grep -cF -- "$text" "$file" 2>/dev/null) || found=0
    [ "$found" -lt "$count" ] || return 0
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Waits up to $1 seconds until the command after it succeeds.
wait_until() {
  local deadline=$((SECONDS + $1))
  shift
  until "$@"; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
}

# Whether process $1 runs (a zombie that was not waited for does not count).
running() {
  local state
  state=$(ps -o stat= -p "$1" 2>/dev/null) || return 1
  [[ $state != Z* ]]
}

not_running() { ! running "$1"; }

# The time now, in seconds with a fraction.
now() { date +%s.%N; }

# Seconds from $1 to $2 (default: now), with one decimal.
seconds_between() {
  awk -v a="$1" -v b="${2:-$(now)}" 'BEGIN { printf "%.1f", b - a }'
}

# "DESCRIPTORS THREADS" of process $1.
usage_of() {
  local fds tasks
  fds=$(find "/proc/$1/fd" -mindepth 1 -maxdepth 1 | wc -l)
  tasks=$(find "/proc/$1/task" -mindepth 1 -maxdepth 1 | wc -l)
  echo "$fds $tasks"
}

# Waits up to $2 seconds until process $1 holds the descriptors and threads
# "$3" again (sockets of a closing connection take a moment to go); fails
# with both counts otherwise.
expect_usage() {
  local pid=$1 seconds=$2 before=$3
  local deadline=$((SECONDS + seconds)) after
  for (( ; ; )); do
    after=$(usage_of "$pid")
    [ "$after" != "$before" ] || break
    [ $SECONDS -lt $deadline ] || fail "the connector holds $after descriptors and threads, $before before"
    sleep 0.1
  done
  echo "descriptors and threads as before: $after"
}

# Fails when process $1 has a child process.
expect_no_children() {
  local children
  children=$(pgrep -P "$1" | tr '\n' ' ') || true
  [ -z "$children" ] || fail "the connector still has child processes: $children"
}

# Waits up to 60 s for the relay's reply to the command with id $2 in its
# log $1, and fails unless the reply holds $3.
expect_reply() {
  local log=$1 id=$2 text=$3
  wait_for_line 60 "$log" "[relay] <- {\"command_id\":\"$id\"" || fail "no reply to the command \"$id\""
  grep -F "[relay] <- {\"command_id\":\"$id\"" "$log" | grep -qF -- "$text" ||
    fail "the reply to the command \"$id\" does not hold $text"
}

# Starts the development relay in the background with the command line "$@",
# its commands read from a new FIFO that the script holds open as relay_in,
# its lines in $work/$log_name; sets relay_pid, relay_url and relay_log.
# Processes started later get that FIFO too unless they close it
# ({relay_in}>&-).
start_relay() {
  local log_name=$1
  shift
  relay_log=$work/$log_name
  local fifo=$work/${log_name%.log}.in
  mkfifo "$fifo"
  # The FIFO of a relay started before is closed: no later process inherits it.
  [ -z "${relay_in:-}" ] || exec {relay_in}>&-
  exec {relay_in}<>"$fifo"
  "$@" <"$fifo" >"$relay_log" 2>&1 &
  relay_pid=$!
  started+=("$relay_pid")
  # A sanitizer build on a busy machine can take seconds to start.
  wait_for_line 30 "$relay_log" 'listening on' || fail "the relay did not start"
  relay_url=$(grep -o 'listening on http://[0-9.]*:[0-9]*' "$relay_log" | head -1) || true
  relay_url=${relay_url#listening on }
}

# Hands the relay one command (a JSON line).
send_command() { printf '%s\n' "$1" >&"$relay_in"; }

# A "shell" command with id $1 running the shell text $2 (no quotes or
# backslashes in it) for up to $3 seconds (default 60).
shell_command() {
  printf '{"command_id":"%s","command_type":"shell","payload":{"command":"%s","timeout":%d}}' "$1" "$2" "${3:-60}"
}

# Waits up to 60 s for the first process whose whole command line is $1 and
# prints its pid.
pid_of_command() {
  local pid deadline=$((SECONDS + 60))
  until pid=$(pgrep -xf -- "$1" | head -1) && [ -n "$pid" ]; do
    [ $SECONDS -lt $deadline ] || return 1
    sleep 0.05
  done
  echo "$pid"
}

# Ends the connector $1 with SIGTERM and checks that it says "stopped" (its
# last line in $2) and ends with status 0.
stop_connector() {
  local pid=$1 log=$2 status=0
  kill -TERM "$pid"
  wait "$pid" || status=$?
  [ "$status" -eq 0 ] || fail "the connector ended with status $status after SIGTERM"
  tail -1 "$log" | grep -q 'stopped' || fail "the connector's last line is not 'stopped'"
}
