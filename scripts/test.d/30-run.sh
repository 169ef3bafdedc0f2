#!/usr/bin/env bash
# The run command as a newcomer meets it: without a display it says so in one line and starts
# nothing; with --virtual-display the program comes up on a screen of its own, and stopping the
# script leaves nothing of the run behind. Everything runs in a private home and runtime folder.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
scratch=$(mktemp -d)
run_pid=
cleanup() {
  if [ -n "$run_pid" ]; then kill -TERM "$run_pid" 2>/dev/null || true; fi
  rm -rf "$scratch"
}
trap cleanup EXIT
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_DATA_HOME=$scratch/home/data
export XDG_CONFIG_HOME=$scratch/home/config XDG_CACHE_HOME=$scratch/home/cache
export TOLVY_SERVER_PORT=0  # never the fixed port: other runs may hold it
passed=0
failed=0
check() {  # name, then the test's verdict as a command
  local name=$1
  shift
  if "$@"; then
    passed=$((passed + 1))
  else
    echo "run: FAILED: $name"
    failed=$((failed + 1))
  fi
}

# Processes of a virtual display's run: everything started there has its display in its
# environment, and Xvfb its socket.
left_on_display() {
  local display=$1 pid
  [ -e "/tmp/.X11-unix/X${display#:}" ] && echo "Xvfb"
  for pid in /proc/[0-9]*; do
    { tr '\0' '\n' <"$pid/environ"; } 2>/dev/null | grep -qx "DISPLAY=$display" &&
      { tr '\0' ' ' <"$pid/cmdline"; } 2>/dev/null && echo
  done
  return 0
}

# Without a display: one line, a failure status, nothing started.
no_display() {
  local out status=0
  out=$(env -u DISPLAY -u WAYLAND_DISPLAY "$root/scripts/run.sh" 2>&1) || status=$?
  [ "$status" -ne 0 ] && [ "$(printf '%s\n' "$out" | wc -l)" -eq 1 ] &&
    [[ $out == "Tolvy needs a desktop session (X11 or XWayland)"* ]] ||
    {
      echo "status $status, said: $out"
      return 1
    }
}
check "without a display" no_display

# On a virtual display: the main window shows, and a stop ends every process of the run.
virtual_display() {
  local log=$scratch/run.log display= i
  setsid "$root/scripts/run.sh" --virtual-display >"$log" 2>&1 &
  run_pid=$!
  for i in $(seq 600); do
    display=$(sed -n 's/^Tolvy runs on display \(:[0-9]*\) .*/\1/p' "$log")
    [ -n "$display" ] && break
    kill -0 "$run_pid" 2>/dev/null || break  # it ended before it got there
    sleep 0.5
  done
  [ -n "$display" ] || {
    echo "no display announced:"
    cat "$log"
    return 1
  }
  # The screen is the user's alone: the X server wants the run's cookie, and the VNC socket,
  # the one way in (no TCP port), lies in a folder only the user can open.
  local cookie socket
  cookie=$(sed -n 's/^Tolvy runs on display :[0-9]* (cookie in \([^)]*\)).*/\1/p' "$log")
  socket=$(sed -n 's/.* on the socket \([^ ]*\)\. .*/\1/p' "$log")
  grep -q "ssh -N -L 5900:$socket " "$log" && [ -S "$socket" ] || {
    echo "no line to type:"
    cat "$log"
    return 1
  }
  [ "$(stat -c %a "$(dirname "$socket")")" = 700 ] &&
    ! grep -qi "listening.*tcp port" "$(dirname "$socket")/vnc.log" || {
    echo "the screen is open to others: $(stat -c %a "$(dirname "$socket")")"
    return 1
  }
  if DISPLAY=$display XAUTHORITY=/dev/null xwininfo -root >/dev/null 2>&1; then
    echo "the display takes clients without the cookie"
    return 1
  fi
  # The main window, titled "Tolvy", among the display's windows.
  shown() {
    [[ $(DISPLAY=$display XAUTHORITY=$cookie xwininfo -root -tree 2>/dev/null) == *'"Tolvy": ('* ]]
  }
  for i in $(seq 120); do
    shown && break
    sleep 0.5
  done
  shown || {
    echo "the main window did not show:"
    cat "$log"
    return 1
  }
  kill -TERM "$run_pid"
  wait "$run_pid" 2>/dev/null || true
  run_pid=
  local left
  left=$(left_on_display "$display")
  [ -z "$left" ] && [ ! -e "$socket" ] || {
    echo "left running: $left"
    return 1
  }
}
check "on a virtual display" virtual_display

echo "run: $passed passed, $failed failed"
[ "$failed" -eq 0 ]
