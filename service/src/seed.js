// Seeded workspaces. Identifiers are fixed so tests can name people and channels.
import { uuidFrom } from './wire.js';
import { GuestAdmin } from './guests.js';

const DAY = 86400e6;

export const SEED_IDS = {
  company: uuidFrom(0xc0, 1),
  guestCompany: uuidFrom(0xc0, 2),
  user: (n) => uuidFrom(0xa0, n),
  device: (n) => uuidFrom(0xd0, n),
  channel: (n) => uuidFrom(0xb0, n),
  group: (n) => uuidFrom(0xe0, n),
  bot: (n) => uuidFrom(0xf0, n),
};

const PEOPLE = [
  ['alice', 'Alice Archer', 'owner'],
  ['bob', 'Bob Baker', 'member'],
  ['carol', 'Carol Chen', 'admin'],
  ['dave', 'Dave Dunn', 'member'],
  ['gina', 'Gina Guest', 'guest'],
];

function fileData(n) {
  return {
    drive: 'personal:' + SEED_IDS.user(1), node_id: uuidFrom(0x0f, n), version: uuidFrom(0x0e, n),
    name: `report-${n}.pdf`, size: 123456 + n, mime: 'application/pdf',
  };
}

// One message per attachment kind, and a card with every block type.
export function sampleAttachments(t) {
  return [
    { kind: 'file', data: { ...fileData(1), thumb: '/media/thumb/1.png', received: true, delete_after: t + 30 * DAY } },
    { kind: 'call', data: { url: 'https://meet.example.test/r/abc', started_at: t } },
    {
      kind: 'event', data: {
        uid: 'evt-1@example.test', title: 'Planning', starts_at: t + DAY, ends_at: t + DAY + 3600e6, all_day: false,
        location: 'Room 4', meet_url: 'https://meet.example.test/r/plan', organizer: 'alice@acme.test',
      },
    },
    {
      kind: 'mail', data: {
        from: 'news@example.test', from_name: 'Newsletter', subject: 'Weekly news', snippet: 'This week…',
        sent_at: t - 3600e6, eml: fileData(2),
      },
    },
    {
      kind: 'unfurl', data: {
        url: 'https://example.test/article', title: 'An article', description: 'About things',
        site_name: 'Example', image: 'data:image/png;base64,iVBORw0KGgo=',
      },
    },
    {
      kind: 'card', data: {
        stripe: '#3366ff', fallback: 'Deploy approval',
        blocks: [
          { type: 'header', text: 'Deploy v2.1' },
          {
            type: 'text', text: 'Ready to *ship*?', image: { src: 'https://example.test/i.png', alt: 'diagram' },
            button: { text: 'Details', url: 'https://example.test/d' }, block_id: 'intro',
          },
          { type: 'fields', fields: [{ title: 'Env', text: 'prod' }, { text: 'no title', wide: true }] },
          { type: 'image', image: { src: 'https://example.test/big.png', alt: 'graph' }, title: 'Load' },
          { type: 'context', text: 'requested by <@' + SEED_IDS.user(1) + '>', time: t },
          { type: 'divider' },
          {
            type: 'actions', block_id: 'approve',
            buttons: [
              { text: 'Approve', style: 'primary', action_id: 'approve', value: 'v2.1' },
              { text: 'Reject', style: 'danger', action_id: 'reject' },
            ],
          },
        ],
      },
    },
    { kind: 'hologram', data: { anything: 1 } },
  ];
}

export function seedWorkspace(ws, { size = 'small' } = {}) {
  const now = Date.now() * 1000;
  const t0 = now - 30 * DAY;
  const co = ws.addCompany({ id: SEED_IDS.company, slug: 'acme', name: 'Acme', logo: '/media/logo.png' });
  ws.addCompany({ id: SEED_IDS.guestCompany, slug: 'partner', name: 'Partner Ltd', logo: null });
  const ids = {};
  PEOPLE.forEach(([key, name, role], i) => {
    const id = SEED_IDS.user(i + 1);
    ids[key] = id;
    ws.addUser({
      id, display_name: name, email: `${key}@acme.test`, role, company: role === 'guest' ? SEED_IDS.guestCompany : co.id,
      timezone: 'Europe/Berlin', avatar_url: `/media/avatar/${key}.png`,
      status: key === 'bob' ? { text: 'On the train', emoji: '🚆', until: null } : null,
      prefs: { keywords: key === 'alice' ? ['deploy'] : [], mail_digest: false, timezone: 'Europe/Berlin' },
    });
    const dev = ws.addDevice({ id: SEED_IDS.device(i + 1), user: id, name: `${key}-laptop`, platform: 'linux', client_version: '0.1.0', created_at: t0 });
    ws.addToken(`token-${key}`, id, dev.id);
  });
  ws.addUser({ id: SEED_IDS.user(99), display_name: 'Former Person', email: 'former@acme.test', role: 'member', enabled: false, company: co.id });
  ws.groups.set(SEED_IDS.group(1), { id: SEED_IDS.group(1), handle: 'devs', name: 'Developers', members: [ids.alice, ids.bob] });

  const mk = (n, kind, name, members, extra = {}) => {
    const ch = ws.addChannel({ id: SEED_IDS.channel(n), kind, name, created_by: ids.alice, created_at: t0, company: co.id, ...extra });
    members.forEach((m, i) => ws.putMember(ch, m, i === 0 && kind !== 'dm' && kind !== 'group' ? 'manager' : 'member', t0));
    return ch;
  };
  const everyone = [ids.alice, ids.bob, ids.carol, ids.dave];
  const general = mk(1, 'public', 'general', everyone, { topic: 'Company-wide' });
  mk(2, 'public', 'random', [ids.alice, ids.bob]);
  const secret = mk(3, 'private', 'secret', [ids.alice, ids.carol]);
  const dm = mk(4, 'dm', null, [ids.alice, ids.bob]);
  mk(5, 'group', null, [ids.alice, ids.bob, ids.carol]);
  const old = mk(6, 'public', 'old-news', [ids.alice, ids.bob]);
  const guests = mk(7, 'private', 'partners', [ids.alice, ids.gina], { has_guests: true, guest_project: uuidFrom(0x9a, 1), retention_days: 90 });
  mk(8, 'public', 'lobby', [ids.carol]);
  (ws.guestAdmin ??= new GuestAdmin(ws, ws.settings)).seed(ids, guests);

  let t = t0 + DAY;
  const post = (ch, author, body, extra = {}) => {
    t += 60e6;
    return ws.postMessage(ch.id, author, { body, at: t, ...extra }).message;
  };
  const hello = post(general, ids.alice, 'Welcome to **Acme**!');
  post(general, ids.bob, 'Thanks <@' + ids.alice + '>');
  const root = post(general, ids.carol, 'Thread about the release');
  post(general, ids.alice, 'First reply', { thread_root_seq: root.seq });
  post(general, ids.bob, 'Second reply', { thread_root_seq: root.seq });
  ws.react(general.id, ids.bob, hello.seq, ':tada:', true);
  ws.react(general.id, ids.carol, hello.seq, ':tada:', true);
  ws.pin(general.id, ids.alice, hello.seq, true);
  post(general, ids.alice, 'Attachments of every kind', { attachments: sampleAttachments(t) });
  const edited = post(general, ids.dave, 'tpyo');
  ws.editMessage(general.id, ids.dave, edited.seq, 'typo', null, { ignoreWindow: true });
  const gone = post(general, ids.bob, 'oops');
  ws.deleteMessage(general.id, ids.bob, gone.seq);
  ws.postMessage(general.id, SEED_IDS.bot(1), { body: 'Build passed', author_kind: 'bot', author_name: 'CI Bot', at: (t += 60e6) });
  post(secret, ids.carol, 'Just us');
  post(dm, ids.bob, 'Hi Alice');
  post(guests, ids.gina, 'Hello from Partner');
  post(old, ids.alice, 'Archived soon');
  old.archived_at = t;
  ws.setSaved(ids.alice, general.id, root.seq, true, now + DAY);

  ws.bots.set(SEED_IDS.bot(1), {
    id: SEED_IDS.bot(1), name: 'CI Bot', channels: [general.id], request_url: 'https://ci.example.test/hook',
    commands: [{ command: '/deploy', description: 'Deploy a build', usage_hint: '[env]' }],
    events: ['message', 'app_mention'], socket_mode: false, created_by: ids.alice, created_at: t0, company: co.id,
  });
  ws.webhooks.set(uuidFrom(0x77, 1), { id: uuidFrom(0x77, 1), channel: general.id, name: 'Alerts', created_by: ids.alice, created_at: t0 });

  if (size === 'large') seedLarge(ws, ids, t0);
  return ids;
}

// 200 channels holding 100,000 messages in all, built without going through the
// event listeners (nobody is connected yet) to keep start-up quick.
function seedLarge(ws, ids, t0) {
  const members = [ids.alice, ids.bob, ids.carol];
  const have = ws.channels.size;
  const perChannel = 500;
  let n = 0;
  for (let c = have; c < 200; c++) {
    const ch = ws.addChannel({ id: SEED_IDS.channel(1000 + c), kind: 'public', name: `bench-${c}`, created_by: ids.alice, created_at: t0, company: ws.users.get(ids.alice).company });
    members.forEach((m) => ws.putMember(ch, m, 'member', t0));
    for (let i = 0; i < perChannel; i++) {
      const seq = i + 1;
      const created_at = t0 + seq * 1e6 + c;
      const author = members[i % 3];
      const m = {
        channel: ch.id, seq, id: `${ch.id.slice(0, 24)}${(n++).toString(16).padStart(12, '0')}`, author_id: author,
        author_kind: 'user', author_name: null, client_msg_id: null, body: `Message ${seq} in bench-${c}: lorem ipsum dolor sit amet`,
        thread_root_seq: null, reply_count: 0, last_reply_at: null, attachments: [], reactions: new Map(),
        pinned: false, pinned_by: null, pinned_at: null, edited_at: null, deleted_at: null, created_at,
      };
      ch.messages.set(seq, m);
      ch.events.push({ channel: ch.id, seq, at: created_at, actor: author, kind: 'message.new', data: { message: m, mentions: new Map() } });
    }
    ch.last_seq = perChannel;
    for (const mem of ch.members.values()) mem.last_read_seq = perChannel;
  }
}
