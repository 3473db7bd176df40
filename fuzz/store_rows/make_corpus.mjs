// Writes the seed corpus of the stored-row fuzz target with an independent MessagePack encoder.
// Run from the repository: node fuzz/store_rows/make_corpus.mjs
import { encode } from "../../tests/vectors/node_modules/@msgpack/msgpack/dist.esm/index.mjs";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const out = join(dirname(fileURLToPath(import.meta.url)), "corpus");
mkdirSync(out, { recursive: true });
const id = (n) => Uint8Array.from({ length: 16 }, (_, i) => (i === 15 ? n : i === 0 ? 0xca : 0));

const message = {
  channel: id(1), seq: 7, id: id(2), author_id: id(3), author_kind: "bot", author_name: "Build",
  client_msg_id: id(4), body: "hello **world**", thread_root_seq: 3, reply_count: 2, last_reply_at: 99,
  attachments: [{ kind: "file", data: { id: id(5) } }, { kind: "future", data: [1, 2] }],
  reactions: [{ emoji: "👍", count: 3, users: [id(6)] }], pinned: true, edited_at: 5, deleted_at: 6,
  created_at: 1700000000000000,
};
const plain = { ...message };
for (const k of ["author_name", "client_msg_id", "thread_root_seq", "reply_count", "last_reply_at", "edited_at", "deleted_at"]) delete plain[k];
plain.attachments = [];
const seqs = { local: 3, applied: 7, gaps: [[4, 5]], floor: 0 };
const channel = {
  id: id(1), kind: "private", name: "general", topic: null, members: [id(2), id(3)], member_count: 2,
  has_guests: true, guest_project: id(9), archived: false, created_at: 5, role: "manager", notify: "mentions",
  muted: false, hidden: false, section: null, last_seq: 9, last_read_seq: 4, mention_count: 1, seqs,
  last_opened: null, last_activity: 8, pinned_count: 0, known: true, draft: "later", thread_drafts: [[5, "x"]],
};
const outbox = (payload, extra = {}) => ({
  order: -2, id: id(7), channel: id(1), payload, status: "Acked", created_at: 3, attempts: 1, acked_seq: 12,
  acked_at: 4, failure: null, ...extra,
});
const me = {
  user: { id: id(3), display_name: "Ann", email: "ann@example.com", role: "admin", status: {}, enabled: true },
  company: { id: id(8), slug: "acme", name: "Acme" }, prefs: { keywords: ["deploy"], mail_digest: false },
  device_id: id(9), refresh_deadline: 10,
};
const meta = {
  user_seq: 4, cell_epoch: 2, me, edit_window_seconds: 900, team_drive: true, retention_months: 12, synced_at: 1,
  saved: [{ channel: id(1), seq: 7, remind_at: null, created_at: 2, message: plain }],
  threads: [{ channel: id(1), root: 3, last_read: 4, last_reply: 5 }], reminded: [[id(1), 7, 0]],
  directory_at: 9, pending_reads: [{ id: id(4), receipt: { channel: id(1), seq: 5, unread: true } }],
};

const seeds = {
  message_full: message, message_plain: plain, message_array: Object.values(message),
  channel, channel_array: Object.values(channel).slice(0, 23), seqs_array: { ...channel, seqs: [3, 7, [], 0] },
  outbox_send: outbox({ Send: { body: "hi", thread_root_seq: null, attachments: [] } }, { send_at: 77 }),
  outbox_edit: outbox({ Edit: { seq: 5, body: "x", attachments: null } }),
  outbox_delete: outbox({ Delete: { seq: 42 } }),
  outbox_text_uuid: outbox({ Delete: [9] }, { id: "018f3a2b-4c5d-7e6f-8091-a2b3c4d5e6f7" }),
  meta_empty: { user_seq: 0, cell_epoch: 0 }, meta_full: meta, user: me.user,
  nested: { zzz: [[[[[[[[[[[[[[[[[[[[[[[[[[[[[[[0]]]]]]]]]]]]]]]]]]]]]]]]]]]]]]] },
};
// Integer keys (a variant and its fields by position) spliced in where a marker text stands.
const marker = encode("PAYLOAD");
const withIndexKeys = Buffer.from(encode(outbox("PAYLOAD")));
const at = withIndexKeys.indexOf(Buffer.from(marker));
const indexed = Buffer.concat([withIndexKeys.subarray(0, at),
  Buffer.from([0x81, 0x03, 0x83, 0x00, 0x07, 0x01, 0xa1, 0x78, 0x02, 0xc3]), withIndexKeys.subarray(at + marker.length)]);

for (const [name, value] of [...Object.entries(seeds), ["outbox_reaction_index", indexed]]) {
  const bytes = value instanceof Buffer ? value : encode(value);
  writeFileSync(join(out, name), bytes);
  // A cut copy and one with a byte left over.
  writeFileSync(join(out, name + "_cut"), bytes.subarray(0, Math.floor(bytes.length / 2)));
  writeFileSync(join(out, name + "_extra"), Buffer.concat([bytes, Buffer.from([0xc0])]));
}
