// Bob as a second client of the reference service for the window tests, on the service's own
// test client: he comes online with his session token, prints every call frame he receives as
// one JSON line (ids as text), and rings a channel for each line "ring CHANNEL CALL_ID URL" on
// his input. He ends when his input ends.
//
//     node call_peer.mjs BASE_URL CA ADMIN_URL
import { createInterface } from 'node:readline';
import { hex, online, uuidText } from '../../service/test/client.js';

const [base_url, ca, admin_url] = process.argv.slice(2);
const bob = await online({ base_url, ca, admin_url }, 'token-bob');

const text = (v) => (v instanceof Uint8Array && v.length === 16 ? uuidText(v) : v);
(async () => {
  for (;;) {
    const f = await bob.next((x) => typeof x.t === 'string' && x.t.startsWith('call.'), 3600000);
    const d = Object.fromEntries(Object.entries(f.d ?? {}).map(([k, v]) => [k, text(v)]));
    process.stdout.write(JSON.stringify({ t: f.t, d }) + '\n');
  }
})().catch((e) => process.stderr.write(String(e) + '\n'));

process.stdout.write(JSON.stringify({ ready: true }) + '\n');
for await (const line of createInterface({ input: process.stdin })) {
  const [what, channel, call, url] = line.trim().split(/\s+/);
  if (what === 'ring') bob.send('call.ring', { channel: hex(channel), call_id: hex(call), url }, 2);
}
process.exit(0);
