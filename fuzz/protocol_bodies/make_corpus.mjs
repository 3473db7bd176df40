// Writes the seed corpus of the body-reading fuzz target with an independent MessagePack encoder:
// each file is one byte choosing the rules and nesting budget, then one body.
// Run from the repository: node fuzz/protocol_bodies/make_corpus.mjs
import { encode } from "../../tests/vectors/node_modules/@msgpack/msgpack/dist.esm/index.mjs";
import { mkdirSync, writeFileSync } from "node:fs";
import { dirname, join } from "node:path";
import { fileURLToPath } from "node:url";

const out = join(dirname(fileURLToPath(import.meta.url)), "corpus");
mkdirSync(out, { recursive: true });
const id = (n) => Uint8Array.from({ length: 16 }, (_, i) => (i === 15 ? n : i === 0 ? 1 : i === 6 ? 0x70 : i === 8 ? 0x80 : 0));
const bin = (s) => new TextEncoder().encode(s);

const file = { drive: "company", node_id: id(4), version: id(5), name: "weekly-report.pdf", size: 482133, mime: "application/pdf", thumb: "thumbs/a.png" };
const message = {
  channel: id(1), seq: 42, id: id(2), author_id: id(3), author_kind: "user", author_name: "Ada", client_msg_id: id(8),
  body: "see https://example.com/reports/42", thread_root_seq: 40,
  attachments: [{ kind: "file", data: file }, { kind: "poll", data: { question: "Lunch?" } }, { kind: "unfurl", data: { url: "https://example.com" } }],
  reactions: [{ emoji: ":+1:", count: 2, users: [id(6), id(7)] }], pinned: false, edited_at: 1781000000000000, created_at: 1780000000000000,
};
const channel = { id: id(1), kind: "private", name: "general", created_at: 5, member_count: 2, has_guests: false, last_seq: 9, members: [id(2)] };
const membership = { role: { manager: null }, notify: "mentions", muted: false, hidden: false, joined_seq: 1, last_read_seq: 4, mention_count: 0, joined_at: 3 };
const bodies = {
  message_new: { kind: "message.new", data: { message } },
  message_edit: { kind: "message.edit", data: { msg_seq: 3, body: "fixed", attachments: [{ kind: "file", data: file }], edited_at: 9 } },
  reaction_text_id: { kind: "reaction.add", data: { msg_seq: 3, emoji: ":+1:", user: "01000000-0000-7000-8000-000000000009" } },
  member_role_bin: { kind: "member.join", data: { user: id(1), role: bin("manager") } },
  member_role_index: { kind: "member.update", data: { user: id(1), role: 1 } },
  data_first: { data: { msg_seq: 3, by: id(2) }, kind: "pin.add" },
  third_entry: { kind: "pin.remove", data: { msg_seq: 3, by: id(2) }, extra: [1, { x: null }] },
  channel_update: { kind: "channel.update", data: { channel } },
  joined: { kind: "channel.joined", data: { channel, membership } },
  read: { kind: "read", data: { channel: id(1), seq: 9, mention_count: 2, unread: true } },
  unknown: { kind: "huddle.start", data: { at: 5 } },
  poll: { kind: "poll", data: { question: "Lunch?", options: ["a", "b"] } },
  file_unfit: { kind: "file", data: {} },
  card: { kind: "card", data: { blocks: [{ type: "header", text: "Deploy" }, { type: "divider" }] } },
};
for (const [name, body] of Object.entries(bodies)) {
  for (const [suffix, rules] of [["frame", 0], ["event", 1], ["row", 2], ["tight", 1 + 3 * 27]]) {
    writeFileSync(join(out, `${name}_${suffix}`), Buffer.concat([Buffer.from([rules]), Buffer.from(encode(body))]));
  }
}
