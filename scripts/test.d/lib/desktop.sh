# Pieces of the end-to-end runs of the real program, sourced by them (never run alone): a scratch
# folder and the processes started in it, stopped by their ids on exit; a product server on the
# page's fixed address; a private desktop; the main window and keys typed into it; a new user's
# sign-up. A run calls `begin_run "$@"` first.
root=$(cd "$(dirname "${BASH_SOURCE[0]}")/../../.." && pwd)
build=$root/build/default
# The server as the browser suites take it; every TOLVY_SERVER_ variable is a setting to it.
server=${TOLVY_SERVER_BIN:-$build/server/tolvy-server}
unset TOLVY_SERVER_BIN
suite=$(basename "$0" .sh)
scratch=
pids=()

# Starts the calling script again in a network namespace of its own with only loopback up, so
# that the page's fixed server address is free whatever else the machine runs; then makes the
# scratch folder, removed with every process started here when the script ends.
begin_run() {
  if [ "${1:-}" != --inside ]; then
    exec unshare --net -- bash "$0" --inside
  fi
  ip link set lo up
  scratch=$(mktemp -d)
  trap cleanup EXIT
}
# Whether a process started here still runs (an ended one stays a zombie until reaped).
alive() { [ -e "/proc/$1" ] && ! grep -q '^[0-9]* ([^)]*) Z' "/proc/$1/stat" 2>/dev/null; }
cleanup() {
  local i pid
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do
      alive "${pids[i]}" || break
      sleep 0.1
    done
    kill -KILL "${pids[i]}" 2>/dev/null || true
  done
  # What the session bus started for the program (the accessibility bus) goes with it.
  for pid in /proc/[0-9]*; do
    { tr '\0' '\n' <"$pid/environ"; } 2>/dev/null |
      grep -Eq "^DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/([^/]*/)?bus(,|$)" && kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  rm -rf "$scratch"
}
fail() {
  echo "$suite: FAILED: $*"
  for log in "$scratch"/*.log; do
    [ -s "$log" ] || continue
    echo "--- ${log##*/}"
    tail -n 40 "$log"
  done
  exit 1
}
# Polls a command for up to $1 seconds.
wait_for() {
  local seconds=$1
  shift
  for _ in $(seq $((seconds * 4))); do
    "$@" && return 0
    sleep 0.25
  done
  return 1
}

# The product server on the address the page was built with; extra settings as arguments
# (NAME=value).
start_server() {
  env TOLVY_SERVER_ADDRESS=127.0.0.1 TOLVY_SERVER_PORT=8787 \
    TOLVY_SERVER_SQLITE_PATH="$scratch/server.db" TOLVY_SERVER_DATA_FOLDER="$scratch/server" \
    TOLVY_SERVER_PASSWORD_COST=minimal "$@" \
    "$server" >"$scratch/server.log" 2>&1 &
  pids+=($!)
  listening() { (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; }
  wait_for 30 listening || fail "the server did not start"
}

# A display (its screen also kept as an XWD file, Xvfb_screen0), a window manager, a session bus
# and an unlocked keyring, with a private home, all in $scratch, or in $scratch/$1 for one of
# several computers (each its own user's desktop; `use_desktop $1` comes back to it).
start_desktop() {
  local dir=$scratch${1:+/$1}
  mkdir -p "$dir"
  Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp -fbdir "$dir" \
    3>"$dir/display" 2>"$scratch/${1:+$1-}xvfb.log" &
  pids+=($!)
  wait_for 20 test -s "$dir/display" || fail "Xvfb did not start"
  export DISPLAY=":$(cat "$dir/display")"
  unset WAYLAND_DISPLAY
  mkdir -m 700 "$dir/home" "$dir/runtime"
  export HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime XDG_DATA_HOME=$dir/home/data
  export XDG_CONFIG_HOME=$dir/home/config XDG_CACHE_HOME=$dir/home/cache
  # Without openbox's own Alt+Space (its window menu), so that push-to-talk gets its hot key.
  mkdir -p "$XDG_CONFIG_HOME/openbox"
  sed '/<keybind key="A-space">/,/<\/keybind>/d' /etc/xdg/openbox/rc.xml >"$XDG_CONFIG_HOME/openbox/rc.xml"
  openbox >"$scratch/${1:+$1-}openbox.log" 2>&1 &
  pids+=($!)
  dbus-daemon --session --nofork --nopidfile --address="unix:path=$dir/bus" \
    >"$scratch/${1:+$1-}dbus.log" 2>&1 &
  pids+=($!)
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
  wait_for 20 test -S "$dir/bus" || fail "the session bus did not start"
  printf 'e2e password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
    >"$scratch/${1:+$1-}keyring.log" 2>&1 &
  pids+=($!)
}

# Back to the desktop $1 started by `start_desktop $1`, and to its program's window.
declare -A windows=()
use_desktop() {
  local dir=$scratch/$1
  export DISPLAY=":$(cat "$dir/display")" HOME=$dir/home XDG_RUNTIME_DIR=$dir/runtime
  export XDG_DATA_HOME=$dir/home/data XDG_CONFIG_HOME=$dir/home/config XDG_CACHE_HOME=$dir/home/cache
  export DBUS_SESSION_BUS_ADDRESS=unix:path=$dir/bus
  window=${windows[$1]:-}
}

# Starts the program ($1, the built one by default) and waits for its main window; $tolvy is its
# process id, $window the window's.
tolvy=
window=
start_tolvy() {
  "${1:-$build/src/tolvy}" >>"$scratch/tolvy.log" 2>&1 &
  pids+=($!)
  tolvy=$!
  find_window() { window=$(xdotool search --onlyvisible --name '^Tolvy$' 2>/dev/null | head -n 1) && [ -n "$window" ]; }
  wait_for 60 find_window || fail "the main window did not show"
}

# Keys into the page, with a breath between steps so that the page has drawn what comes next.
keys() {
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool "$@"
  sleep 0.5
}

# A new user ($1, an e-mail address) signs up from the sign-in screen, ticking the terms.
sign_up() {
  local email=$1
  sleep 3 # the sign-in screen asks the server whether Google sign-in is offered
  # The sign-in form: e-mail, password, the submit button (skipped while disabled), then "create
  # an account", which turns it into the sign-up form and keeps the focus.
  keys key Tab Tab Tab Return
  # Back over the disabled submit and the terms link to the terms box, then the password and the
  # e-mail, and the form goes with Enter.
  keys key shift+Tab shift+Tab space
  keys key shift+Tab
  keys type --delay 20 "correct horse battery"
  keys key shift+Tab
  keys type --delay 20 "$email"
  keys key Return
  signed_up() { grep -q "$email" <(sqlite3 "$scratch/server.db" 'SELECT email FROM users' 2>/dev/null); }
  wait_for 30 signed_up || fail "the sign-up did not reach the server"
}
