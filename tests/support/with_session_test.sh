#!/usr/bin/env bash
# scripts/with-session.sh passes the command's exit status on and leaves no folder and no
# process behind: after a success, a failure, a command killed by a signal, and a SIGTERM sent
# to the script while the command runs (which the command must receive).
# Usage: with_session_test.sh PATH/TO/with-session.sh
set -uo pipefail
session_script=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
failures=0

# Each run has a limit, so a script that never ends fails here (status 124, everything it
# started killed) instead of at ctest's timeout.
run_session() { timeout -k 10 120 "$session_script" "$@"; }

# A fresh session of its own, even when this test runs inside one.
unset QUORVANE_IN_SESSION QUORVANE_SESSION QUORVANE_SESSION_COMMAND_PID QUORVANE_CALLER_TMPDIR

fail() {
  echo "FAIL: $*"
  failures=$((failures + 1))
}

# What a run left: its HOME folder, and live processes started in it (they carry its HOME).
check_nothing_left() {
  local name=$1 home
  home=$(cat "$work/home" 2>/dev/null)
  if [ -z "$home" ]; then
    fail "$name: the command did not run"
    return
  fi
  # Daemons stopped by a signal may take a moment to go.
  local left=""
  for _ in $(seq 50); do
    left=$(grep -lzxF "HOME=$home" /proc/[0-9]*/environ 2>/dev/null | cut -d/ -f3 | tr '\n' ' ')
    [ -z "$left" ] && break
    sleep 0.1
  done
  if [ -n "$left" ]; then
    fail "$name: processes of the session still run:"
    for pid in $left; do ps -o pid=,args= -p "$pid"; done
    # shellcheck disable=SC2086
    kill -KILL $left 2>/dev/null
  fi
  [ -e "$home" ] && fail "$name: $home is still there" && rm -rf "$home"
  rm -f "$work/home"
}

# The command records its HOME, under which every process of its session runs.
# shellcheck disable=SC2016  # expanded by the command's shell
record='echo "$HOME" >"$0"'

run_session bash -c "$record; exit 0" "$work/home"
status=$?
[ "$status" -eq 0 ] || fail "success: status $status"
check_nothing_left success

run_session bash -c "$record; exit 7" "$work/home"
status=$?
[ "$status" -eq 7 ] || fail "failure: status $status, expected 7"
check_nothing_left failure

# shellcheck disable=SC2016  # the command's own shell expands $$
run_session bash -c "$record"'; kill -USR1 $$' "$work/home"
status=$?
[ "$status" -eq 138 ] || fail "killed: status $status, expected 138 (128 + SIGUSR1)"
check_nothing_left killed

# SIGTERM to the script: the command hears it and its status comes back.
# (timeout --foreground passes the test's signal to the script alone, as a caller would.)
timeout --foreground -k 10 120 "$session_script" bash -c "$record; trap 'exit 42' TERM; touch \"\$0.ready\"; sleep 100 & wait" \
  "$work/home" &
script=$!
for _ in $(seq 300); do
  [ -e "$work/home.ready" ] && break
  sleep 0.1
done
[ -e "$work/home.ready" ] || fail "signal: the command did not start within 30 s"
kill -TERM "$script"
wait "$script"
status=$?
[ "$status" -eq 42 ] || fail "signal: status $status, expected the command's 42"
check_nothing_left signal

if [ "$failures" -ne 0 ]; then
  echo "$failures failure(s)"
  exit 1
fi
echo "with-session.sh left nothing behind"
