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
# shellcheck source=lib/desktop.sh
source "$(dirname "$0")/lib/desktop.sh"
begin_run "$@"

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

start_server TOLVY_SERVER_MODEL_API_URL="http://127.0.0.1:$(cat "$scratch/provider.port")" \
  TOLVY_SERVER_MODEL_API_KEY=e2e-key
start_desktop
start_tolvy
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
sign_up "e2e-$$@example.com"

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
