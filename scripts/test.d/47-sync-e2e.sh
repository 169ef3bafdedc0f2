#!/usr/bin/env bash
# Two computers of one user, each the real tolvy on a desktop of its own, with one real
# tolvy-server and a scripted model provider. The desk switches sync on with every chat shown;
# the laptop, sync still off, has its main bot make a bot and writes in its chat. Then both have
# a bot made and write a line in the same second, and the laptop switches sync on. Both end with
# every bot and every line, each line once. Then the desk starts a new conversation: the laptop
# shows it, and the laptop's next line brings the old one back to neither computer nor to the
# model.
#
# As in the other end-to-end runs, everything runs in a network namespace of its own, keys are
# typed with xdotool and every process started here is stopped by its id.
set -euo pipefail
# shellcheck source=lib/desktop.sh
source "$(dirname "$0")/lib/desktop.sh"
begin_run "$@"

# The scripted model: "Make a bot named X." has the main bot call create_bot for X; any other
# request is answered "Noted.".
cat >"$scratch/provider.js" <<'EOF'
const http = require('node:http');
const fs = require('node:fs');
const [portFile, logFile] = process.argv.slice(2);
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = JSON.parse(Buffer.concat(chunks).toString());
    fs.appendFileSync(logFile, JSON.stringify(body.messages.at(-1)) + '\n');
    fs.appendFileSync(`${logFile}.all`, JSON.stringify(body.messages) + '\n');
    const last = body.messages.at(-1);
    const asked = JSON.stringify(last.content).match(/Make a bot named ([A-Za-z ]+?)\./);
    const answered = last.content.some?.((block) => block.type === 'tool_result');
    const content = asked && !answered
      ? [{ type: 'tool_use', id: `call-${Date.now()}`, name: 'create_bot',
           input: { name: asked[1], persona: `You are ${asked[1]}.` } }]
      : [{ type: 'text', text: 'Noted.' }];
    response.writeHead(200, { 'Content-Type': 'application/json' });
    response.end(JSON.stringify({
      role: 'assistant',
      content,
      stop_reason: content[0].type === 'tool_use' ? 'tool_use' : 'end_turn',
      usage: { input_tokens: 100, output_tokens: 10 },
    }));
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
EOF
node "$scratch/provider.js" "$scratch/provider.port" "$scratch/requests.jsonl" \
  >"$scratch/provider.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$scratch/provider.port" || fail "the model provider did not start"
start_server TOLVY_SERVER_MODEL_API_URL="http://127.0.0.1:$(cat "$scratch/provider.port")" \
  TOLVY_SERVER_MODEL_API_KEY=e2e-key

email="two-$$@example.com"
password="correct horse battery"
node -e '
  fetch("http://127.0.0.1:8787/v1/auth/register", {
    method: "POST", headers: { "Content-Type": "application/json" },
    body: JSON.stringify({ email: process.argv[1], password: process.argv[2], acceptTerms: true }),
  }).then((r) => process.exit(r.ok ? 0 : 1));' "$email" "$password" || fail "the user could not sign up"
sqlite3 "$scratch/server.db" "UPDATE users SET credits = 500 WHERE email = '$email'" ||
  fail "no credits for the user"

declare -A pid_of=()
for computer in desk laptop; do
  start_desktop "$computer"
  start_tolvy
  windows[$computer]=$window
  pid_of[$computer]=$tolvy
done

# Clicks at a point of the current desktop's screen: the main window fills it the same way on both.
at() { keys mousemove "$1" "$2" click 1; }
sign_in() {
  sleep 3 # the sign-in screen asks the server whether Google sign-in is offered
  keys key Tab
  keys type --delay 20 "$email"
  keys key Tab
  keys type --delay 20 "$password"
  keys key Return
  sleep 3
  keys key Escape # the first-start help
}
say() { # TEXT into the message box of the chat in view
  at 700 743
  keys type --delay 10 "$1"
  keys key Return
}
# The settings drawer's Memory tab: "Everything together" shows every chat and, with the server
# copy still off, switches it on.
sync_on() {
  at 331 718 # the settings button under the account
  at 589 116 # Memory
  at 358 719 # "Everything together"
  sleep 1
  keys key Escape
}
# With SNAP_DIR set, both screens are kept there (XWD files) when the run fails.
snap() { [ -z "${SNAP_DIR:-}" ] || for c in desk laptop; do cp "$scratch/$c/Xvfb_screen0" "$SNAP_DIR/$1-$c.xwd"; done; }
asked() { [ "$(grep -c 'Make a bot named' "$scratch/requests.jsonl" 2>/dev/null)" -ge "$1" ]; }

for computer in desk laptop; do
  use_desktop "$computer"
  sign_in
done
use_desktop desk
sync_on
# The laptop, sync still off, has a bot made and writes in its main bot's chat.
use_desktop laptop
say "Make a bot named Laptop early."
wait_for 30 asked 1 || fail "the laptop's bot was never asked for"
sleep 2
say "laptop before sync"
sleep 2
# The same second on both: a bot and a line each.
both() { # COMMAND (a text) on both desktops at once, "$computer" naming each
  local typing=()
  for computer in desk laptop; do
    (use_desktop "$computer" && eval "$1") &
    typing+=($!)
  done
  wait "${typing[@]}"
}
both 'say "Make a bot named ${computer^} same."'
wait_for 30 asked 3 || fail "the bots of the same second were never asked for"
sleep 2
both 'say "$computer same second"'
use_desktop laptop
sync_on

# Each computer's chat of the main bot holds every line once, and its team every bot.
lines=("laptop before sync" "desk same second" "laptop same second")
chats_hold() { # COMPUTER: one chat file with every line, and no line twice in any file
  local file line n all found=
  while read -r file; do
    all=1
    for line in "${lines[@]}"; do
      n=$(grep -o "\"text\":\"$line\"" "$file" | wc -l)
      [ "$n" -le 1 ] || return 1
      [ "$n" -eq 1 ] || all=
    done
    [ -n "$all" ] && found=1
  done < <(find "$scratch/$1/home/data" -path '*chats*' -name '*.json')
  [ -n "$found" ]
}
# The page's local storage, as the web engine keeps it: the team under "bots".
team_of() { # COMPUTER: the names of its bots, sorted, one a line
  local file
  file=$(find "$scratch/$1/home/data" -name '*.localstorage' | head -n 1)
  [ -n "$file" ] || return 1
  node -e '
    const { execFileSync } = require("node:child_process");
    const hex = execFileSync("sqlite3", [process.argv[1], "SELECT hex(value) FROM ItemTable WHERE key = '"'bots'"'"],
      { encoding: "utf8" }).trim();
    const bots = JSON.parse(Buffer.from(hex, "hex").toString("utf16le"));
    console.log(bots.map((bot) => bot.name).sort().join("\n"));' "$file"
}
team="Assistant Desk same Guide Laptop early Laptop same Operator Writer"
team_holds() { [ "$(team_of "$1" 2>/dev/null | tr '\n' ' ')" = "$team " ]; }
for computer in desk laptop; do
  wait_for 120 chats_hold "$computer" || { snap failed; fail "the $computer lacks lines or shows one twice"; }
  wait_for 60 team_holds "$computer" || {
    snap failed
    fail "the $computer's team is $(team_of "$computer" | tr '\n' ',') instead of every bot once"
  }
done

# A new conversation on the desk. With lines in the chat the page may ask first: its confirming
# button is the last one Tab reaches.
chat_files() { find "$scratch/$1/home/data" -path '*chats*' -name '*.json'; }
# The chat of a new conversation is the one file with its time (the chat files of default bots
# folded into the other computer's stay where they were).
new_chat() { chat_files "$1" | xargs grep -l '"resetAt"' 2>/dev/null; }
use_desktop desk
at 1107 57 # "Start a new conversation" in the chat's header
wait_for 3 new_chat desk >/dev/null || keys key Tab Tab Return
wait_for 10 new_chat desk >/dev/null || { snap failed; fail "the desk did not start a new conversation"; }
old_gone() { # COMPUTER: its new conversation holds no line of the old one
  local file line
  file=$(new_chat "$1") || return 1
  for line in "${lines[@]}"; do
    ! grep -q "\"text\":\"$line\"" "$file" || return 1
  done
}
wait_for 60 old_gone laptop || { snap failed; fail "the laptop still shows the old conversation"; }
use_desktop laptop
say "laptop in the new conversation"
new_line() { grep -q '"text":"laptop in the new conversation"' "$(new_chat "$1")"; }
for computer in desk laptop; do
  wait_for 60 new_line "$computer" || { snap failed; fail "the $computer lacks the new line"; }
  old_gone "$computer" || { snap failed; fail "the old conversation came back on the $computer"; }
done
asked_new() { grep -q 'laptop in the new conversation' "$scratch/requests.jsonl"; }
wait_for 30 asked_new || fail "the laptop's model was never asked"
grep 'laptop in the new conversation' "$scratch/requests.jsonl.all" | grep -q 'laptop same second' &&
  fail "the laptop's model still had the old conversation"
kill -0 "${pid_of[desk]}" 2>/dev/null && kill -0 "${pid_of[laptop]}" 2>/dev/null || fail "a tolvy ended"
echo "sync-e2e: 2 passed, 0 failed"
