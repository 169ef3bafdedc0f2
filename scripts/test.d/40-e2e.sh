#!/usr/bin/env bash
# The whole program as a user meets it: the real tolvy on a virtual display with a real
# tolvy-server and a scripted model provider. A new user signs up, ticking the terms, closes the
# first-start help, asks the main bot a question, and the answer shows in the window: it is in the
# chat the page saved, and a screenshot of the window is not blank.
#
# The page talks to the server address it was built with (127.0.0.1:8787 by default), so
# everything runs in a network namespace of its own, where that port is free whatever else the
# machine runs. Keys are typed with xdotool; every process started here is stopped by its id.
set -euo pipefail
root=$(cd "$(dirname "$0")/../.." && pwd)
build=$root/build/default

if [ "${1:-}" != --inside ]; then
  exec unshare --net -- "$0" --inside
fi
ip link set lo up
server=${TOLVY_SERVER_BIN:-$build/server/tolvy-server}  # as the browser suites take it
unset TOLVY_SERVER_BIN  # every TOLVY_SERVER_ variable is a setting to the server

scratch=$(mktemp -d)
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do kill -TERM "${pids[i]}" 2>/dev/null || true; done
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    for _ in $(seq 50); do
      kill -0 "${pids[i]}" 2>/dev/null || break
      sleep 0.1
    done
    kill -KILL "${pids[i]}" 2>/dev/null || true
  done
  # What the session bus started for the program (the accessibility bus) goes with it.
  local pid
  for pid in /proc/[0-9]*; do
    { tr '\0' '\n' <"$pid/environ"; } 2>/dev/null | grep -qx "DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/bus" &&
      kill -KILL "${pid#/proc/}" 2>/dev/null
  done
  rm -rf "$scratch"
}
trap cleanup EXIT
fail() {
  echo "e2e: FAILED: $*"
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

answer="The capital of Iceland is Reykjavík."
question="What is the capital of Iceland?"

# The scripted model provider: every request answered with one text.
cat >"$scratch/provider.js" <<'EOF'
const http = require('node:http');
const fs = require('node:fs');
const [portFile, logFile, answer] = process.argv.slice(2);
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    fs.appendFileSync(logFile, Buffer.concat(chunks).toString() + '\n');
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({
      role: 'assistant',
      content: [{ type: 'text', text: answer }],
      stop_reason: 'end_turn',
      usage: { input_tokens: 100, output_tokens: 10 },
    }));
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
EOF
node "$scratch/provider.js" "$scratch/provider.port" "$scratch/requests.jsonl" "$answer" \
  >"$scratch/provider.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$scratch/provider.port" || fail "the model provider did not start"

TOLVY_SERVER_ADDRESS=127.0.0.1 TOLVY_SERVER_PORT=8787 \
  TOLVY_SERVER_SQLITE_PATH="$scratch/server.db" TOLVY_SERVER_DATA_FOLDER="$scratch/server" \
  TOLVY_SERVER_PASSWORD_COST=minimal \
  TOLVY_SERVER_MODEL_API_URL="http://127.0.0.1:$(cat "$scratch/provider.port")" \
  TOLVY_SERVER_MODEL_API_KEY=e2e-key \
  "$server" >"$scratch/server.log" 2>&1 &
pids+=($!)
listening() { (exec 3<>/dev/tcp/127.0.0.1/8787) 2>/dev/null; }
wait_for 30 listening || fail "the server did not start"

# The desktop: a display, a window manager, a session bus and an unlocked keyring, with a private
# home.
Xvfb -displayfd 3 -screen 0 1280x800x24 -nolisten tcp 3>"$scratch/display" 2>"$scratch/xvfb.log" &
pids+=($!)
wait_for 20 test -s "$scratch/display" || fail "Xvfb did not start"
export DISPLAY=":$(cat "$scratch/display")"
unset WAYLAND_DISPLAY
mkdir -m 700 "$scratch/home" "$scratch/runtime"
export HOME=$scratch/home XDG_RUNTIME_DIR=$scratch/runtime XDG_DATA_HOME=$scratch/home/data
export XDG_CONFIG_HOME=$scratch/home/config XDG_CACHE_HOME=$scratch/home/cache
openbox >"$scratch/openbox.log" 2>&1 &
pids+=($!)
dbus-daemon --session --nofork --nopidfile --address="unix:path=$scratch/bus" \
  >"$scratch/dbus.log" 2>&1 &
pids+=($!)
export DBUS_SESSION_BUS_ADDRESS=unix:path=$scratch/bus
wait_for 20 test -S "$scratch/bus" || fail "the session bus did not start"
printf 'e2e password' | gnome-keyring-daemon --foreground --unlock --components=secrets \
  >"$scratch/keyring.log" 2>&1 &
pids+=($!)

"$build/src/tolvy" >"$scratch/tolvy.log" 2>&1 &
pids+=($!)
tolvy=$!
window=
find_window() { window=$(xdotool search --onlyvisible --name '^Tolvy$' 2>/dev/null | head -n 1) && [ -n "$window" ]; }
wait_for 60 find_window || fail "the main window did not show"

# Keys into the page, with a breath between steps so that the page has drawn what comes next.
keys() {
  xdotool windowactivate --sync "$window" 2>/dev/null || xdotool windowfocus --sync "$window"
  xdotool "$@"
  sleep 0.5
}
shot() { xwd -silent -id "$window" >"$scratch/window.xwd" 2>>"$scratch/xwd.log"; }
# The window shows more than one flat colour: the page drew something.
drawn() {
  shot && node -e '
    const b = require("node:fs").readFileSync(process.argv[1]);
    const header = b.readUInt32BE(0), colours = b.readUInt32BE(76);
    const seen = new Set();
    for (let i = header + colours * 12; i + 4 <= b.length; i += 4) seen.add(b.readUInt32LE(i));
    process.exit(seen.size > 16 ? 0 : 1);' "$scratch/window.xwd"
}
wait_for 60 drawn || fail "the window stayed blank"
sleep 3 # the sign-in screen asks the server whether Google sign-in is offered

email="e2e-$$@example.com"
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

# The help overlay opens by itself on the first start; Escape closes it and the message box takes
# the question.
find_file() { find "$XDG_DATA_HOME" -path '*chats*' -name '*.json' 2>/dev/null | head -n 1; }
sleep 3
keys key Escape
# The message box runs along the window's foot.
eval "$(xdotool getwindowgeometry --shell "$window")"
keys mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 40)) click 1
keys type --delay 20 "$question"
keys key Return
answered() {
  local file
  file=$(find_file)
  [ -n "$file" ] && grep -q "Reykjav" "$file"
}
wait_for 60 answered || fail "no answer in the saved chat (the model saw $(wc -l <"$scratch/requests.jsonl" 2>/dev/null || echo 0) requests)"
grep -q "$question" "$(find_file)" || fail "the question is not in the saved chat"
grep -q "capital of Iceland" "$scratch/requests.jsonl" || fail "the model never saw the question"
drawn || fail "the window is blank after the answer"
kill -0 "$tolvy" 2>/dev/null || fail "tolvy ended"
echo "e2e: 1 passed, 0 failed"
