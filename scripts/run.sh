#!/usr/bin/env bash
# Builds the program and runs it, with the product server on loopback and its SQLite default.
#
#   ./scripts/run.sh [--virtual-display] [program arguments]
#
# Tolvy is a desktop program: it needs an X11 (or XWayland) session. --virtual-display gives it
# one of its own (Xvfb, a window manager and a tray host) and offers that screen through x11vnc
# to the user who ran the script alone: the X server takes only clients holding the run's own
# cookie, and the VNC server listens on a socket in a folder only that user can open (no TCP
# port). Whatever this script starts stops when the program ends or the script is stopped.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

virtual=false
args=()
for arg in "$@"; do
  if [ "$arg" = --virtual-display ]; then virtual=true; else args+=("$arg"); fi
done

if ! $virtual && [ -z "${DISPLAY:-}" ]; then
  echo "Tolvy needs a desktop session (X11 or XWayland): run this from one, or run" \
    "./scripts/run.sh --virtual-display to get a screen of its own to look at over VNC." >&2
  exit 1
fi

scripts/build.sh --setup-if-changed

started=()  # process groups, each started with setsid, stopped in the reverse order
start() {
  setsid "$@" &
  started+=("$!")
}
scratch=
stop_all() {
  local i pid
  for ((i = ${#started[@]} - 1; i >= 0; i--)); do
    pid=${started[i]}
    kill -TERM -- "-$pid" 2>/dev/null || continue
    # A moment to finish what it is doing, then it goes.
    for _ in $(seq 50); do
      kill -0 -- "-$pid" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL -- "-$pid" 2>/dev/null || true
    wait "$pid" 2>/dev/null || true
  done
  started=()
  if [ -n "$scratch" ]; then rm -rf "$scratch"; fi
}
trap stop_all EXIT
trap 'exit 130' INT
trap 'exit 143' TERM HUP

if $virtual; then
  # A folder of this user's alone (mktemp makes it 0700) for the cookie and the VNC socket.
  scratch=$(mktemp -d)
  # The X server reads the cookie from the file at start; clients find it by display number,
  # added once Xvfb has picked one.
  cookie=$(mcookie)
  export XAUTHORITY=$scratch/xauthority
  : >"$XAUTHORITY"
  xauth -q -f "$XAUTHORITY" add :0 . "$cookie"
  # Xvfb picks a free display number and writes it to the descriptor it is given.
  start Xvfb -displayfd 3 -auth "$XAUTHORITY" -screen 0 1600x1000x24 -nolisten tcp \
    3>"$scratch/display" 2>/dev/null
  number=
  for _ in $(seq 100); do
    number=$(cat "$scratch/display")
    [ -n "$number" ] && break
    sleep 0.1
  done
  if [ -z "$number" ]; then
    echo "run.sh: Xvfb did not start" >&2
    exit 1
  fi
  export DISPLAY=":$number"
  xauth -q -f "$XAUTHORITY" add "$DISPLAY" . "$cookie"
  unset WAYLAND_DISPLAY
  start openbox >/dev/null 2>&1
  start trayer --edge top --align right --widthtype pixel --width 200 --height 32 >/dev/null 2>&1
  # Only the socket's folder guards the screen, so the VNC server asks no password itself.
  socket=$scratch/vnc.socket
  start x11vnc -display "$DISPLAY" -unixsock "$socket" -rfbport 0 -nopw -forever -shared \
    >"$scratch/vnc.log" 2>&1
  for _ in $(seq 100); do
    [ -S "$socket" ] && break
    sleep 0.1
  done
  if [ ! -S "$socket" ]; then
    echo "run.sh: x11vnc did not start" >&2
    exit 1
  fi
  echo "Tolvy runs on display $DISPLAY (cookie in $XAUTHORITY), offered to $(id -un) alone" \
    "on the socket $socket. To look at it from another computer:" \
    "ssh -N -L 5900:$socket $(id -un)@$(hostname), then point a VNC viewer at localhost:5900."
fi

if [ -x build/default/server/tolvy-server ]; then
  start build/default/server/tolvy-server
fi
if $virtual; then
  # A session bus of its own, which ends with the program.
  start dbus-run-session -- build/default/src/tolvy "${args[@]}"
else
  start build/default/src/tolvy "${args[@]}"
fi
program=${started[-1]}
status=0
wait "$program" || status=$?
exit "$status"
