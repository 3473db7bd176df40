#!/usr/bin/env bash
# `make run`: the identity provider and the reference service on fixed loopback ports with the
# seeded demo workspace, and the desktop program (built without sanitizers, the local service as
# its default) beside them.
# The program keeps its data in the user's own data folder, so a second run finds the first's.
# The service also serves the updater's release area: a manifest of the running version, signed
# with the development key the run build made (build/run/update-key), so the program's first
# update check ends "current".
set -euo pipefail

root=$(cd "$(dirname "$0")/.." && pwd)
program="$root/build/run/src/main/morquel-talvenor"
port=${TALVENOR_RUN_PORT:-47443}
idp_port=$((port + 2))
certs="$root/build/run/service-certs"
mkdir -p "$certs"
people=(alice bob carol dave gina)

pids=()
fifos=$(mktemp -d)
trap 'for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done; rm -rf "$fifos"' EXIT

# Starts a peer that prints one JSON line when it listens, and sets $line to that line. Its
# output stays open for the whole run.
start_peer() {
  local name=$1
  shift
  mkfifo "$fifos/$name"
  "$@" >"$fifos/$name" &
  pids+=("$!")
  exec {fd}<"$fifos/$name"
  read -r -u "$fd" line
}

# The identity provider first: the service must know its issuer. Plain http on loopback, which
# the client allows there (the user's browser does not trust the service's test CA).
start_peer idp node "$root/service/idp/idp.js" --port "$idp_port"
issuer=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).issuer)' "$line")
# Each demo person signs in at the provider with their short name or their address; both give
# the address the service knows.
claims=$(node -e '
  const out = {};
  for (const p of process.argv.slice(1)) {
    const c = { email: `${p}@acme.test`, name: p[0].toUpperCase() + p.slice(1) };
    out[p] = c;
    out[`${p}@acme.test`] = c;
  }
  process.stdout.write(JSON.stringify({ claims: out }));' "${people[@]}")
node -e '
  const [url, body] = process.argv.slice(1);
  fetch(url, { method: "POST", headers: { "Content-Type": "application/json" }, body })
    .then((r) => { if (!r.ok) process.exit(1); });' "$issuer/_test/knobs" "$claims"

# The service trusts that issuer alone, asks it who a token belongs to, and names it as the
# deployment of the demo company's mail domain.
settings=$(node -e '
  const [issuer, base] = process.argv.slice(1);
  process.stdout.write(JSON.stringify({
    askIssuer: true, trustedIssuers: [issuer],
    locate: { "acme.test": { issuer, talvenor: base } },
  }));' "$issuer" "https://127.0.0.1:$port")
updates="$root/build/run/updates"
mkdir -p "$updates/linux/releases"
version=$(sed -n 's/.*kVersion = "\(.*\)";/\1/p' "$root/src/shell/config.hpp")
key="$root/build/run/update-key/dev.key"
minisign -S -s "$key" -m "$program" -x "$updates/program.minisig" -t "morquel-talvenor $version" \
  </dev/null >/dev/null
node -e '
  const [version, url, sig] = process.argv.slice(1);
  process.stdout.write(JSON.stringify({ version, notes: null, url, signature: sig }));' \
  "$version" "https://127.0.0.1:$port/talvenor/updates/linux/releases/morquel-talvenor" \
  "$(base64 -w0 "$updates/program.minisig")" >"$updates/linux/latest.json"
minisign -S -s "$key" -m "$updates/linux/latest.json" -x "$updates/linux/latest.json.minisig" \
  </dev/null >/dev/null
start_peer service node "$root/service/src/main.js" --seed small --port "$port" \
  --admin-port $((port + 1)) --cert-dir "$certs" --settings "$settings" --updates-dir "$updates"
ca=$(node -e 'process.stdout.write(JSON.parse(process.argv[1]).ca)' "$line")

cat <<TEXT

  morquel Talvenor is starting with the reference service at https://127.0.0.1:$port
  and its identity provider at $issuer.

  Sign in with one of the demo company's people (company Acme):
    alice@acme.test  bob@acme.test  carol@acme.test  dave@acme.test  (guest: gina@acme.test)
  The browser then shows the provider's login form: the login is the same address (or just
  "alice"), and any password is accepted. The browser hands the sign-in back to the app
  through its link; the account appears in the rail.

  Quit from the tray, or run:
    gdbus call --session --dest com.morquel.talvenor --object-path /com/morquel/talvenor \\
      --method org.gtk.Actions.Activate quit [] {}

TEXT

SSL_CERT_FILE="$ca" "$program" "$@"
