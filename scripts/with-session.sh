#!/usr/bin/env bash
# Runs a command inside a private desktop session for tests:
#  - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked
#    non-interactively, whose keyrings live under a throw-away HOME (the user's own
#    keyring is never touched);
#  - a virtual X display (Xvfb) unless QUORVANE_NO_DISPLAY=1.
# Usage: scripts/with-session.sh COMMAND [ARGS...]
#
# The command's exit status is this script's. On every way out (the command ends, fails, or
# this script gets SIGTERM, SIGINT or SIGHUP, which are passed on to the command) the
# session's processes are stopped (the keyring daemon outlives its bus by itself) and the
# throw-away HOME is removed.
set -euo pipefail

# SIGTERM, SIGINT and SIGHUP are passed on to the process named by the file $1 (when it
# names one) or else to the child of run_passing_signals_on; one that comes before that child
# exists is passed on as soon as it does. Caught from the start, so that no signal ends this
# script before it has cleaned up.
child=""
pending=""
caught=""
catch_signals() {
  for signal in TERM INT HUP; do
    # shellcheck disable=SC2064  # the signal's name and the file are fixed now
    trap "pass_on $signal '$1'" "$signal"
  done
}

pass_on() {
  local signal=$1 target_file=$2 target=""
  caught=1
  if [ -z "$child" ]; then
    pending=$signal
    return
  fi
  if [ -n "$target_file" ] && [ -s "$target_file" ]; then target=$(<"$target_file"); fi
  kill -s "$signal" "${target:-$child}" 2>/dev/null || kill -s "$signal" "$child" 2>/dev/null || true
}

# Runs "$@" as a child with the default handling of every signal (an asynchronous command
# would otherwise start with SIGINT and SIGQUIT ignored), passing signals on as above, and
# returns the child's exit status once it has ended.
run_passing_signals_on() {
  local target_file=$1 status=0
  shift
  catch_signals "$target_file"
  (
    trap - INT QUIT TERM HUP
    exec "$@"
  ) &
  child=$!
  if [ -n "$pending" ]; then pass_on "$pending" "$target_file"; fi
  wait "$child" || status=$?
  # A caught signal ends a wait early, with a status above 128 that says nothing of the
  # child; the next wait gives the child's own status, at once when it has ended meanwhile
  # (127: no child to wait for, the status before it was the child's own).
  local again
  while [ -n "$caught" ] && [ "$status" -gt 128 ]; do
    caught=""
    again=0
    wait "$child" || again=$?
    [ "$again" -eq 127 ] || status=$again
  done
  return "$status"
}

if [ "${QUORVANE_IN_SESSION:-}" != 1 ]; then
  catch_signals ""
  session_home=$(mktemp -d /tmp/quorvane-session.XXXXXX)

  # Every process started from here on carries this entry in its environment: that is how
  # the clean-up finds what the session left running (daemons re-parent themselves away).
  session_mark="QUORVANE_SESSION=$session_home"
  session_processes() {
    # Lists the ids of live processes started with the mark (a zombie shows no environment).
    # grep itself runs without it.
    env -u QUORVANE_SESSION grep -lzxF "$session_mark" /proc/[0-9]*/environ 2>/dev/null |
      cut -d/ -f3 || true
  }
  clean_up() {
    local pids tries=0
    unset QUORVANE_SESSION
    pids=$(session_processes)
    if [ -n "$pids" ]; then
      # shellcheck disable=SC2086  # one id a word
      kill -TERM $pids 2>/dev/null || true
      while [ -n "$pids" ] && [ "$tries" -lt 50 ]; do
        sleep 0.1
        tries=$((tries + 1))
        pids=$(session_processes)
      done
      # shellcheck disable=SC2086
      [ -z "$pids" ] || kill -KILL $pids 2>/dev/null || true
    fi
    rm -rf "$session_home"
  }
  trap clean_up EXIT

  export QUORVANE_SESSION="$session_home"
  export QUORVANE_REAL_HOME="${HOME:-}"
  export HOME="$session_home"
  export XDG_DATA_HOME="$session_home/.local/share"
  export XDG_CONFIG_HOME="$session_home/.config"
  export XDG_CACHE_HOME="$session_home/.cache"
  export XDG_RUNTIME_DIR="$session_home/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR" "$session_home/tmp"
  chmod 700 "$XDG_RUNTIME_DIR"
  # npm and node caches stay where they were.
  export npm_config_cache="${npm_config_cache:-${QUORVANE_REAL_HOME:-/root}/.npm}"
  export QUORVANE_IN_SESSION=1
  # The wrappers' own temporary files go inside the session (xvfb-run, when stopped by a
  # signal, leaves its folder); the command gets the caller's TMPDIR back.
  export QUORVANE_CALLER_TMPDIR="${TMPDIR-unset:}"
  export TMPDIR="$session_home/tmp"
  unset DBUS_SESSION_BUS_ADDRESS
  # The command's own process, once the session runs it: signals go there, so each wrapper
  # ends by itself and cleans up after itself.
  export QUORVANE_SESSION_COMMAND_PID="$session_home/command.pid"
  status=0
  if [ "${QUORVANE_NO_DISPLAY:-0}" != 1 ] && command -v xvfb-run >/dev/null 2>&1; then
    run_passing_signals_on "$QUORVANE_SESSION_COMMAND_PID" \
      xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@" || status=$?
  else
    unset DISPLAY WAYLAND_DISPLAY
    run_passing_signals_on "$QUORVANE_SESSION_COMMAND_PID" dbus-run-session -- "$0" "$@" ||
      status=$?
  fi
  exit "$status"
fi

# Already inside a session (a command of one runs this script again): nothing to add.
if [ -z "${QUORVANE_SESSION_COMMAND_PID:-}" ]; then exec "$@"; fi

# Inside the private bus. The outer script passes its signals here once this file names this
# process, so they are caught first.
catch_signals ""
echo $$ >"$QUORVANE_SESSION_COMMAND_PID"
if [ "$QUORVANE_CALLER_TMPDIR" = "unset:" ]; then
  unset TMPDIR
else
  export TMPDIR="$QUORVANE_CALLER_TMPDIR"
fi
unset QUORVANE_CALLER_TMPDIR QUORVANE_SESSION_COMMAND_PID
# The keyring's secrets component, unlocked with a test password.
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
status=0
run_passing_signals_on "" "$@" || status=$?
exit "$status"
