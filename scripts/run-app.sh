#!/usr/bin/env bash
# `make run`: the reference service on fixed loopback ports with the seeded demo workspace, and
# the desktop program (built without sanitizers, the local service as its default) beside it.
# The program keeps its data in the user's own data folder, so a second run finds the first's.
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/build/run/src/main/morquel-talvenor"
port=${TALVENOR_RUN_PORT:-47443}
certs="$root/build/run/service-certs"
mkdir -p "$certs"

coproc SERVICE { exec node "$root/service/src/main.js" --seed small --port "$port" \
                   --admin-port $((port + 1)) --cert-dir "$certs"; }
service_pid=$SERVICE_PID
trap 'kill "$service_pid" 2>/dev/null || true' EXIT
read -r ready <&"${SERVICE[0]}"
ca=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).ca)' "$ready")

cat <<TEXT

  morquel Talvenor is starting with the reference service at https://127.0.0.1:$port
  (demo company Acme; people: alice, bob, carol, dave @acme.test, guest gina@acme.test).

  What works in this build: the window and its page, the tray (open, preferences, check for
  updates, quit), closing the window to the tray, a second start bringing the window back,
  app links, desktop notifications, the unread badge and start at login.
  Signing in arrives with the account core and the web interface; until then the window shows
  the shell's own page. Quit from the tray, or run:
    gdbus call --session --dest com.morquel.talvenor --object-path /com/morquel/talvenor \\
      --method org.gtk.Actions.Activate quit [] {}

TEXT

SSL_CERT_FILE="$ca" "$program" "$@"
