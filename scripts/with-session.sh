#!/usr/bin/env bash
# Runs a command inside a private desktop session for tests:
#  - a private D-Bus session bus with gnome-keyring's Secret Service, unlocked
#    non-interactively, whose keyrings live under a throw-away HOME (the user's own
#    keyring is never touched);
#  - a virtual X display (Xvfb) unless QUORVANE_NO_DISPLAY=1.
# Usage: scripts/with-session.sh COMMAND [ARGS...]
set -euo pipefail

if [ "${QUORVANE_IN_SESSION:-}" != 1 ]; then
  session_home=$(mktemp -d /tmp/quorvane-session.XXXXXX)
  trap 'rm -rf "$session_home"' EXIT
  export QUORVANE_REAL_HOME="${HOME:-}"
  export HOME="$session_home"
  export XDG_DATA_HOME="$session_home/.local/share"
  export XDG_CONFIG_HOME="$session_home/.config"
  export XDG_CACHE_HOME="$session_home/.cache"
  export XDG_RUNTIME_DIR="$session_home/runtime"
  mkdir -p "$XDG_DATA_HOME" "$XDG_CONFIG_HOME" "$XDG_CACHE_HOME" "$XDG_RUNTIME_DIR"
  chmod 700 "$XDG_RUNTIME_DIR"
  # npm and node caches stay where they were.
  export npm_config_cache="${npm_config_cache:-${QUORVANE_REAL_HOME:-/root}/.npm}"
  export QUORVANE_IN_SESSION=1
  unset DBUS_SESSION_BUS_ADDRESS
  if [ "${QUORVANE_NO_DISPLAY:-0}" != 1 ] && command -v xvfb-run >/dev/null 2>&1; then
    exec xvfb-run -a -s "-screen 0 1600x1000x24" dbus-run-session -- "$0" "$@"
  else
    unset DISPLAY WAYLAND_DISPLAY
    exec dbus-run-session -- "$0" "$@"
  fi
fi

# Inside the private bus: start the keyring's secrets component, unlocked with a test password.
eval "$(printf 'test' | gnome-keyring-daemon --unlock --components=secrets 2>/dev/null)" || true
export GNOME_KEYRING_CONTROL
"$@"
