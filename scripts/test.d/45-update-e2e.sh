#!/usr/bin/env bash
# The Linux update path as a user meets it: the real tolvy (a copy, since the update replaces the
# program file) signs a new user up, finds a newer version in the manifest of an HTTPS server on
# loopback with a throw-away certificate, and offers it in the sidebar. A build whose signature
# does not match is refused and the program runs on unchanged; the signed build is downloaded,
# installed over the program file and started by the restart. The signed build is a small
# stand-in that leaves a mark when it starts.
#
# The build has no update key of its own, so it takes the test's manifest address, key and
# certificate from the environment (TOLVY_TEST_UPDATE_*). Clicks land where the sidebar's update
# card shows its button: found on the screen as the card's coloured button.
set -euo pipefail
# shellcheck source=lib/desktop.sh
source "$(dirname "$0")/lib/desktop.sh"
begin_run "$@"

# The throw-away certificate, update key and builds.
mkdir "$scratch/www" "$scratch/bin"
openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 \
  -subj /CN=127.0.0.1 -addext subjectAltName=IP:127.0.0.1 \
  -keyout "$scratch/key.pem" -out "$scratch/cert.pem" >"$scratch/openssl.out" 2>&1 ||
  fail "no certificate: $(cat "$scratch/openssl.out")"
minisign -G -W -p "$scratch/update.pub" -s "$scratch/update.key" >/dev/null
cat >"$scratch/standin.c" <<'EOF'
#include <stdio.h>
#include <stdlib.h>
#include <unistd.h>
int main(void) {
  char self[4096];
  ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  self[n > 0 ? n : 0] = 0;
  FILE* mark = fopen(getenv("TOLVY_E2E_MARK"), "w");
  if (mark == NULL) return 1;
  fprintf(mark, "started %s\n", self);
  return fclose(mark) == 0 ? 0 : 1;
}
EOF
cc -O1 -o "$scratch/standin" "$scratch/standin.c"
truncate -s 1100000 "$scratch/standin" # an update must be of a program's size; the tail is never read
minisign -S -s "$scratch/update.key" -m "$scratch/standin" >/dev/null
cp "$scratch/standin" "$scratch/tampered"
printf 'x' >>"$scratch/tampered"

# The update host: files of www/ by name; the manifest is held back until the file go exists, so
# that the screen can be seen without the offer first.
cat >"$scratch/host.js" <<'EOF'
const https = require('node:https');
const fs = require('node:fs');
const path = require('node:path');
const [dir, portFile, logFile] = process.argv.slice(2);
const options = { key: fs.readFileSync(`${dir}/key.pem`), cert: fs.readFileSync(`${dir}/cert.pem`) };
const server = https.createServer(options, (request, response) => {
  fs.appendFileSync(logFile, `${request.method} ${request.url}\n`);
  const name = path.basename(request.url);
  const send = () => {
    let body;
    try {
      body = fs.readFileSync(path.join(dir, 'www', name));
    } catch {
      response.writeHead(404);
      return response.end();
    }
    response.writeHead(200, { 'Content-Length': body.length });
    response.end(body);
  };
  if (name !== 'tolvy-latest.json') return send();
  const held = setInterval(() => {
    if (fs.existsSync(`${dir}/go`)) {
      clearInterval(held);
      send();
    }
  }, 100);
});
server.listen(0, '127.0.0.1', () => fs.writeFileSync(portFile, String(server.address().port)));
EOF
node "$scratch/host.js" "$scratch" "$scratch/host.port" "$scratch/host.log" 2>"$scratch/host.err.log" &
pids+=($!)
wait_for 20 test -s "$scratch/host.port" || fail "the update host did not start"
host="https://127.0.0.1:$(cat "$scratch/host.port")"
cat >"$scratch/www/tolvy-latest.json" <<EOF
{
  "version": "99.0.0",
  "notes": "The end-to-end build",
  "linux": { "url": "$host/tolvy", "signature": "$(base64 -w0 "$scratch/standin.minisig")" }
}
EOF

start_server
start_desktop
cp "$build/src/tolvy" "$scratch/bin/tolvy"
export TOLVY_TEST_UPDATE_URL=$host/tolvy-latest.json TOLVY_TEST_UPDATE_CA_FILE=$scratch/cert.pem
TOLVY_TEST_UPDATE_PUBKEY=$(base64 -w0 "$scratch/update.pub")
export TOLVY_TEST_UPDATE_PUBKEY TOLVY_E2E_MARK=$scratch/mark
start_tolvy "$scratch/bin/tolvy"
sign_up "e2e-update-$$@example.com"
sleep 3
keys key Escape # the first start's help

# The update card's main button: changed pixels of the button's colours in the sidebar, since the
# screen of $scratch/before; prints its middle, fails when there is none.
button() {
  local geometry
  geometry=$(xdotool getwindowgeometry --shell "$window")
  cp "$scratch/Xvfb_screen0" "$scratch/now"
  node -e '
    const fs = require("node:fs");
    const [before, now, left] = [fs.readFileSync(process.argv[1]), fs.readFileSync(process.argv[2]), +process.argv[3]];
    const u = (b, at) => b.readUInt32BE(at);
    const start = u(now, 0) + u(now, 76) * 12, width = u(now, 16), line = u(now, 48);
    let x0 = Infinity, y0 = Infinity, x1 = -1, y1 = -1;
    for (let y = 0; start + (y + 1) * line <= now.length; y++) {
      for (let x = Math.max(0, left); x < Math.min(width, left + 280); x++) {
        const at = start + y * line + x * 4;
        const [b, g, r] = [now[at], now[at + 1], now[at + 2]];
        if (b < 0xc0 || g > 0x80 || r < 0x60 || now.readUInt32LE(at) === before.readUInt32LE(at)) continue;
        x0 = Math.min(x0, x); x1 = Math.max(x1, x); y0 = Math.min(y0, y); y1 = Math.max(y1, y);
      }
    }
    if (y1 - y0 < 14 || x1 - x0 < 40) process.exit(1);
    console.log(Math.round((x0 + x1) / 2), Math.round((y0 + y1) / 2));
  ' "$scratch/before" "$scratch/now" "$(sed -n 's/^X=//p' <<<"$geometry")"
}
click_button() {
  local spot
  wait_for 30 button >/dev/null || fail "the update card shows no button ($1)"
  spot=$(button)
  xdotool mousemove --sync "${spot% *}" "${spot#* }" click 1
}
downloads() { grep -c '^GET /tolvy$' "$scratch/host.log" || true; }
downloaded() { [ "$(downloads)" -gt "$asked" ]; }
ended() { ! alive "$tolvy"; }

offered() { grep -q '^GET /tolvy-latest.json$' "$scratch/host.log" 2>/dev/null; }
wait_for 30 offered || fail "the program never asked for the manifest"
sleep 1
cp "$scratch/Xvfb_screen0" "$scratch/before"
touch "$scratch/go"

passed=0
# What the host hands out as the offered build, and what must follow.
for case in "tampered refused" "standin installed"; do
  file=${case% *} expected=${case#* }
  cp "$scratch/$file" "$scratch/www/tolvy"
  asked=$(downloads)
  click_button "download of $file"
  wait_for 30 downloaded || fail "$file: no download"
  case $expected in
  refused)
    sleep 2
    button >/dev/null || fail "$file: the card offers no new try"
    ! ended || fail "$file: the program ended"
    cmp -s "$scratch/bin/tolvy" "$build/src/tolvy" || fail "$file: the program file changed"
    [ ! -e "$scratch/mark" ] || fail "$file: something was started"
    ;;
  installed)
    click_button "restart into $file"
    wait_for 30 test -s "$scratch/mark" || fail "$file: the restart started nothing"
    grep -qx "started $scratch/bin/tolvy" "$scratch/mark" || fail "$file: $(cat "$scratch/mark")"
    cmp -s "$scratch/bin/tolvy" "$scratch/standin" || fail "$file: the program file is not the update"
    wait_for 30 ended || fail "$file: the old program kept running"
    ;;
  esac
  passed=$((passed + 1))
done
echo "$suite: $passed passed, 0 failed"
