#!/usr/bin/env bash
# The whole program as a user meets it: the real tolvy on a virtual display with a real
# tolvy-server and a scripted model provider. A new user signs up, ticking the terms, closes the
# first-start help, asks the main bot a question, and the answer shows in the window: it is in the
# chat the page saved, and a screenshot of the window is not blank. Then the user turns read-aloud
# on and asks by voice: push-to-talk by its hot key, espeak-ng speech fed into a PulseAudio pipe
# source as the microphone, transcribed by a speech-to-text stand-in; the answer is saved and
# spoken by the server's own synthesizer into a null sink, where it must play.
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
spoken="How many people live in Iceland?"
spoken_answer="About four hundred thousand people live in Iceland."

# The scripted model provider, which also stands in for the speech-to-text provider: a spoken take
# becomes the spoken question, and the model answers the latest question it was asked.
cat >"$scratch/provider.js" <<'EOF'
const http = require('node:http');
const fs = require('node:fs');
const [portFile, logFile, sttLog, answer, spoken, spokenAnswer] = process.argv.slice(2);
const server = http.createServer((request, response) => {
  const chunks = [];
  request.on('data', (chunk) => chunks.push(chunk));
  request.on('end', () => {
    const body = Buffer.concat(chunks);
    response.writeHead(200, { 'Content-Type': 'application/json' });
    if (request.url === '/v1/audio/transcriptions') {
      fs.appendFileSync(sttLog, `${body.length} bytes\n`);
      response.end(JSON.stringify({ text: spoken }));
      return;
    }
    fs.appendFileSync(logFile, body.toString() + '\n');
    const last = JSON.parse(body).messages.at(-1);
    const asked = JSON.stringify(last ?? '').includes(spoken.slice(0, 20));
    response.end(JSON.stringify({
      role: 'assistant',
      content: [{ type: 'text', text: asked ? spokenAnswer : answer }],
      stop_reason: 'end_turn',
      usage: { input_tokens: 100, output_tokens: 10 },
    }));
  });
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
EOF
node "$scratch/provider.js" "$scratch/provider.port" "$scratch/requests.jsonl" "$scratch/stt.log" \
  "$answer" "$spoken" "$spoken_answer" >"$scratch/provider.log" 2>&1 &
pids+=($!)
wait_for 20 test -s "$scratch/provider.port" || fail "the model provider did not start"

provider="http://127.0.0.1:$(cat "$scratch/provider.port")"
start_server TOLVY_SERVER_MODEL_API_URL="$provider" TOLVY_SERVER_MODEL_API_KEY=e2e-key \
  TOLVY_SERVER_OPENAI_API_URL="$provider" TOLVY_SERVER_OPENAI_API_KEY=e2e-speech-key

# Speech out from the server's own synthesizer: an administrator names a text-to-speech provider
# that has no key here, so only speech to text goes to the stand-in.
api() { # METHOD PATH [BODY] with $token, if set, as the bearer
  node -e '
    const [method, path, body, token] = process.argv.slice(1);
    fetch("http://127.0.0.1:8787" + path, {
      method, body: body || undefined,
      headers: { "Content-Type": "application/json", ...(token && { Authorization: "Bearer " + token }) },
    }).then(async (r) => { const t = await r.text(); if (!r.ok) { console.error(r.status, t); process.exit(1); } console.log(t); });
  ' "$1" "$2" "${3:-}" "${token:-}"
}
admin="admin-$$@example.com"
token=$(api POST /v1/auth/register "{\"email\":\"$admin\",\"password\":\"e2e admin password\",\"acceptTerms\":true}" |
  node -e 'process.stdout.write(JSON.parse(require("node:fs").readFileSync(0)).token)') ||
  fail "the administrator could not sign up"
env TOLVY_SERVER_SQLITE_PATH="$scratch/server.db" TOLVY_SERVER_DATA_FOLDER="$scratch/server" \
  "$server" make-admin "$admin" >>"$scratch/server.log" 2>&1 || fail "make-admin failed"
config=$(api GET /v1/admin/config | node -e '
  const c = JSON.parse(require("node:fs").readFileSync(0));
  c.tts = { ...c.tts, provider: "azure" };
  process.stdout.write(JSON.stringify(c));') || fail "the configuration could not be read"
api PUT /v1/admin/config "$config" >/dev/null || fail "the configuration could not be saved"
unset token

start_desktop
# Sound: a pipe source as the microphone and a null sink as the speakers.
mkdir -m 700 "$scratch/pulse"
pulseaudio -n --daemonize=no --exit-idle-time=-1 --use-pid-file=no \
  --load="module-native-protocol-unix auth-anonymous=1 socket=$scratch/pulse/native" \
  --load="module-pipe-source source_name=mic file=$scratch/pulse/mic.fifo format=s16le rate=48000 channels=2" \
  --load="module-null-sink sink_name=speakers" >"$scratch/pulse.log" 2>&1 &
pids+=($!)
export PULSE_SERVER=unix:$scratch/pulse/native
wait_for 20 pactl info >/dev/null 2>&1 || fail "pulseaudio did not start"
pactl set-default-source mic && pactl set-default-sink speakers || fail "pulseaudio has no mic or speakers"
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

# Text copied in an X11 program pastes into the message box: the clipboard offers UTF8_STRING
# alone (as a terminal such as xterm does, with no text/plain), pasted once with Ctrl+V and once
# with Shift+Insert, and sent.
pasted="copied-in-a-terminal 4711"
printf '%s' "$pasted" >"$scratch/clip.txt"
xclip -quiet -selection clipboard -t UTF8_STRING -i "$scratch/clip.txt" >"$scratch/xclip.log" 2>&1 &
pids+=($!)
sleep 1
keys mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 40)) click 1
keys key ctrl+v
keys type --delay 20 " and "
keys key shift+Insert
keys key Return
pasted_sent() { grep -q "$pasted and $pasted" "$(find_file)"; }
wait_for 30 pasted_sent || fail "the terminal's text did not paste into the message box"

# Read-aloud on: the fourth button after the message box.
keys mousemove --window "$window" $((WIDTH / 2)) $((HEIGHT - 40)) click 1
keys key Tab Tab Tab Tab space
espeak-ng -w "$scratch/spoken.wav" "$spoken" &&
  sox "$scratch/spoken.wav" -t raw -r 48000 -c 2 -e signed -b 16 "$scratch/spoken.raw" ||
  fail "espeak-ng could not speak the question"
# Push-to-talk: the hot key starts a take, the question goes into the microphone, the hot key
# again ends the take and sends it.
keys key alt+space
sleep 1
cat "$scratch/spoken.raw" >"$scratch/pulse/mic.fifo"
sleep 1
keys key alt+space
spoken_answered() { grep -q "four hundred thousand" "$(find_file)"; }
wait_for 40 spoken_answered || fail "no answer to the spoken question in the saved chat (speech to text: $(cat "$scratch/stt.log" 2>/dev/null || echo none))"
grep -q "$spoken" "$scratch/requests.jsonl" || fail "the model never saw the spoken question"
# Heard in the speakers: the page plays the server's speech as a stream into the null sink.
sounded() { pactl list short sink-inputs | grep -q .; }
wait_for 30 sounded || fail "the answer was not played into the speakers"
kill -0 "$tolvy" 2>/dev/null || fail "tolvy ended"
echo "e2e: 3 passed, 0 failed"
