// Pure conversions from the core's view records to the smaller records the screens use: times
// become milliseconds, images are kept only as inline data, enumerations fold into the few values
// the screens know. Every reader tolerates missing keys, so a partial answer never breaks a screen.
//
// Each reader reads its record through the core's generated type (./generated/core.ts), so a key
// renamed in the core fails the type check here; it accepts any value, since an answer may lack
// keys or carry texts this page does not know yet.

import type * as core from './generated/core';

/** A core record as it may arrive: any key missing or null, nested records alike. */
export type Loose<T> = T extends readonly (infer E)[]
  ? Loose<E>[]
  : T extends object
    ? { [K in keyof T]?: Loose<T[K]> | null }
    : T;

/** What a reader takes: the record, a part of it, or anything else the page was handed. */
export type From<T> = Loose<T> | { readonly [key: string]: unknown } | readonly unknown[] | string | number | boolean | null | undefined;

/** The value read as its record; every key is then checked against the core's declaration. */
export function as<T>(v: From<T>): Loose<T> | undefined {
  return v !== null && typeof v === 'object' ? (v as Loose<T>) : undefined;
}

/* eslint-disable @typescript-eslint/no-explicit-any */
// Records the core does not declare yet (their commands are still to come).
type Raw = any;

export const DEFAULT_COLOR = '#636e80';

export function time(text: unknown): number {
  if (typeof text !== 'string') return 0;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : 0;
}

export function timeOrNull(text: unknown): number | null {
  if (typeof text !== 'string') return null;
  const ms = Date.parse(text);
  return Number.isFinite(ms) ? ms : null;
}

/** The UI never loads remote images: only inline data survives. */
export function image(url: unknown): string | null {
  return typeof url === 'string' && url.startsWith('data:image/') ? url : null;
}

const str = (v: unknown, fallback = ''): string => (typeof v === 'string' ? v : fallback);
const strOrNull = (v: unknown): string | null => (typeof v === 'string' ? v : null);
const num = (v: unknown, fallback = 0): number => (typeof v === 'number' && Number.isFinite(v) ? v : fallback);
const numOrNull = (v: unknown): number | null => (typeof v === 'number' && Number.isFinite(v) ? v : null);
function list<T>(v: readonly T[] | null | undefined): T[];
function list(v: unknown): Raw[];
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

export interface Company {
  name: string;
  color: string;
  logo: string | null;
}

export function company(input: From<Pick<core.AccountView, 'companyName' | 'companyColor' | 'companyLogo'>>): Company {
  const raw = as<Pick<core.AccountView, 'companyName' | 'companyColor' | 'companyLogo'>>(input);
  return {
    name: str(raw?.companyName),
    color: str(raw?.companyColor) || DEFAULT_COLOR,
    logo: image(raw?.companyLogo),
  };
}

export type Connection = 'connecting' | 'connected' | 'offline' | 'signed_out';

const CONNECTIONS: Record<string, Connection> = {
  idle: 'connecting',
  connecting: 'connecting',
  syncing: 'connected',
  online: 'connected',
  offline: 'offline',
  signInRequired: 'signed_out',
  updateRequired: 'signed_out',
};

export function connection(state: unknown): Connection {
  return typeof state === 'string' && Object.hasOwn(CONNECTIONS, state) ? CONNECTIONS[state] : 'offline';
}

export type FileSharing =
  | { kind: 'own' }
  | { kind: 'server' }
  | { kind: 'ticket' }
  | { kind: 'unavailable'; canEnable: boolean };

function fileSharing(input: From<core.FileSharing>): FileSharing {
  const raw = as<core.FileSharing>(input);
  switch (raw?.type) {
    case 'ownDrive':
      return { kind: 'own' };
    case 'serverUpload':
      return { kind: 'server' };
    case 'ticket':
      return { kind: 'ticket' };
    case 'unavailable':
      return { kind: 'unavailable', canEnable: raw?.canEnable === true };
    default:
      return { kind: 'unavailable', canEnable: false };
  }
}

export interface Account {
  id: string;
  guest: boolean;
  email: string;
  displayName: string;
  company: Company;
  connection: Connection;
  unread: boolean;
  mentions: number;
  firstSync: boolean;
  files: FileSharing;
  status: { text: string | null; emoji: string | null; until: number | null } | null;
}

export function account(input: From<core.AccountView>): Account {
  const raw = as<core.AccountView>(input);
  const status = raw?.status;
  return {
    id: str(raw?.id),
    guest: raw?.guest === true,
    email: str(raw?.email),
    displayName: str(raw?.displayName),
    company: company(raw),
    connection: connection(raw?.connection),
    unread: raw?.badge?.unread === true,
    mentions: num(raw?.badge?.mentions),
    firstSync: false,
    files: fileSharing(raw?.fileSharing),
    status:
      status && typeof status === 'object'
        ? { text: strOrNull(status.text), emoji: strOrNull(status.emoji), until: timeOrNull(status.until) }
        : null,
  };
}

export function accounts(input: From<core.AccountsView>): Account[] {
  const raw = as<core.AccountsView>(input);
  return list(raw?.accounts).map(account);
}

export type Presence = 'active' | 'away' | 'offline' | 'dnd';

export function presence(input: From<core.PresenceView>): Presence {
  const raw = as<core.PresenceView>(input);
  if (raw?.dnd === true) return 'dnd';
  const s = raw?.state;
  return s === 'active' || s === 'away' ? s : 'offline';
}

export interface PersonStatus {
  emoji: string | null;
  text: string | null;
  inMeeting: boolean;
}

export function personStatus(input: From<core.PresenceView>): PersonStatus | null {
  const raw = as<core.PresenceView>(input);
  const emoji = strOrNull(raw?.statusEmoji) || null;
  const text = strOrNull(raw?.statusText) || null;
  const inMeeting = raw?.inMeeting === true;
  return emoji || text || inMeeting ? { emoji, text, inMeeting } : null;
}

export interface User {
  id: string;
  guest: boolean;
  name: string;
  avatar: string | null;
  presence: Presence;
  status?: PersonStatus | null;
}

export function user(input: From<core.PersonView>): User {
  const raw = as<core.PersonView>(input);
  return {
    id: str(raw?.id),
    guest: raw?.guest === true,
    name: str(raw?.name),
    avatar: image(raw?.avatarUrl),
    presence: 'offline',
  };
}

export type SectionKind = 'unread' | 'saved' | 'channels' | 'direct' | 'shared' | 'custom';

const SECTION_KINDS: Record<string, SectionKind> = {
  unread: 'unread',
  saved: 'saved',
  channels: 'channels',
  directMessages: 'direct',
  shared: 'shared',
  custom: 'custom',
};

export interface SidebarItem {
  id: string;
  kind: string;
  name: string;
  unread: boolean;
  mentions: number;
  muted: boolean;
  presence: Presence | null;
  status: PersonStatus | null;
  draft: boolean;
}

export interface SidebarSection {
  id: string;
  kind: SectionKind;
  title: string | null;
  items: SidebarItem[];
}

export interface Sidebar {
  accountId: string;
  company: Company;
  nextEvent: { title: string; start: number; meetUrl: string | null } | null;
  savedCount: number;
  sections: SidebarSection[];
}

export function sidebarItem(input: From<core.SidebarItemView>): SidebarItem {
  const raw = as<core.SidebarItemView>(input);
  const person = raw?.person;
  return {
    id: str(raw?.channelId),
    kind: str(raw?.kind, 'public'),
    name: str(raw?.label),
    unread: raw?.badge?.unread === true,
    mentions: num(raw?.badge?.mentions),
    muted: raw?.muted === true,
    presence: person ? presence(person) : raw?.presence ? presence({ state: raw.presence }) : null,
    status: person ? personStatus(person) : null,
    draft: raw?.draft === true,
  };
}

export function sidebar(input: From<core.SidebarView>, color: string = DEFAULT_COLOR): Sidebar {
  const raw = as<core.SidebarView>(input);
  const sections = list(raw?.sections).filter((s) => s?.kind !== 'saved');
  const next = raw?.nextEvent;
  return {
    accountId: str(raw?.accountId),
    company: { name: str(raw?.companyName), color, logo: null },
    nextEvent: next ? { title: str(next.title), start: time(next.startsAt), meetUrl: strOrNull(next.meetUrl) } : null,
    savedCount: num(raw?.savedCount),
    sections: sections.map((s, index) => {
      const core = str(s?.kind);
      const kind: SectionKind = Object.hasOwn(SECTION_KINDS, core) ? SECTION_KINDS[core] : 'custom';
      return {
        id: kind === 'custom' ? `custom-${index}` : kind,
        kind,
        title: strOrNull(s?.title),
        items: list(s?.items).map(sidebarItem),
      };
    }),
  };
}

export interface Channel {
  accountId: string;
  id: string;
  kind: string;
  name: string;
  topic: string;
  memberCount: number;
  hasGuests: boolean;
  canCreateProject: boolean;
  guestProject: unknown;
  lastReadSeq: number;
  lastSeq: number;
  readThroughSeq: number;
  archived: boolean;
  peer: User | null;
  people: Record<string, { presence: Presence; status: PersonStatus | null }>;
  canManage: boolean;
  pinnedCount: number;
}

export function channel(input: From<core.ChannelDetailsView>): Channel {
  const raw = as<core.ChannelDetailsView>(input);
  const people: Channel['people'] = {};
  for (const p of list(raw?.presence)) people[str(p?.user)] = { presence: presence(p), status: personStatus(p) };
  const kind = str(raw?.kind, 'public');
  let peer: User | null = null;
  if (kind === 'dm') {
    const other = list(raw?.members).find((m) => m?.isMe !== true);
    if (other) {
      peer = user(other);
      const seen = people[peer.id];
      if (seen) {
        peer.presence = seen.presence;
        peer.status = seen.status;
      }
    }
  }
  const lastSeq = num(raw?.lastSeq);
  return {
    accountId: str(raw?.accountId),
    id: str(raw?.channelId),
    kind,
    name: str(raw?.label),
    topic: str(raw?.topic),
    memberCount: num(raw?.memberCount),
    hasGuests: raw?.hasGuests === true,
    canCreateProject: raw?.canCreateProject === true,
    guestProject: raw?.guestProject ?? null,
    lastReadSeq: num(raw?.lastReadSeq),
    lastSeq,
    readThroughSeq: num(raw?.readThroughSeq, lastSeq),
    archived: raw?.archived === true,
    peer,
    people,
    canManage: raw?.canManage === true,
    pinnedCount: num(raw?.pinnedCount),
  };
}

// Message content.

export type Inline =
  | { type: 'text'; text: string; bold?: boolean; italic?: boolean; strike?: boolean }
  | { type: 'code'; text: string }
  | { type: 'link'; href: string; text: string }
  | { type: 'mention'; target: string; id: string | null; label: string; me: boolean };

export type Block =
  | { type: 'paragraph'; inlines: Inline[] }
  | { type: 'code'; text: string; lang: string | null; label: string | null; tokens: { kind: string; text: string }[] }
  | { type: 'quote'; inlines: Inline[] }
  | { type: 'list'; ordered: boolean; start: number; items: Inline[][] };

interface Style {
  bold?: boolean;
  italic?: boolean;
  strike?: boolean;
}

export function inlines(input: From<core.SpanView[]>, style: Style = {}): Inline[] {
  const raw = as<core.SpanView[]>(input);
  const out: Inline[] = [];
  for (const node of list(raw)) {
    switch (node?.type) {
      case 'text':
        out.push({ type: 'text', text: str(node.text), ...style });
        break;
      case 'lineBreak':
        out.push({ type: 'text', text: '\n' });
        break;
      case 'bold':
        out.push(...inlines(node.children, { ...style, bold: true }));
        break;
      case 'italic':
        out.push(...inlines(node.children, { ...style, italic: true }));
        break;
      case 'strike':
        out.push(...inlines(node.children, { ...style, strike: true }));
        break;
      case 'code':
        out.push({ type: 'code', text: str(node.text) });
        break;
      case 'link': {
        const text = plainText(inlines(node.children));
        out.push({ type: 'link', href: str(node.url), text: text || str(node.url) });
        break;
      }
      case 'mention': {
        // The target is {type, id}; an app is mentioned like a person.
        const kind = str(node.target?.type, 'user');
        const target = kind === 'bot' ? 'user' : kind;
        const label = str(node.label);
        out.push({
          type: 'mention',
          target,
          id: targetId(node.target),
          label: (target === 'channel' ? '#' : '@') + label,
          me: node.me === true,
        });
        break;
      }
      default:
        break;
    }
  }
  return out;
}

/** The id of a mention or completion target; here and everyone have none. */
function targetId(t: Loose<core.MentionTarget> | null | undefined): string | null {
  return t && 'id' in t ? strOrNull(t.id) : null;
}

export function plainText(items: Inline[]): string {
  return items.map((i) => (i.type === 'link' ? i.text : i.type === 'mention' ? i.label : i.text)).join('');
}

function quoteInlines(input: From<core.BlockView[]>): Inline[] {
  const raw = as<core.BlockView[]>(input);
  const parts: Inline[][] = [];
  for (const b of list(raw)) {
    if (b?.type === 'paragraph') parts.push(inlines(b.inlines));
    else if (b?.type === 'quote') parts.push(quoteInlines(b.blocks));
    else if (b?.type === 'code') parts.push([{ type: 'code', text: str(b.text) }]);
    else if (b?.type === 'list') {
      // A quote is drawn as one run of lines: each item is a line of its own under its marker.
      const start = num(b.start, 1);
      list(b.items).forEach((item, i) => parts.push([{ type: 'text', text: b.ordered === true ? `${start + i}. ` : '• ' }, ...inlines(item)]));
    }
  }
  return parts.flatMap((p, i) => (i === 0 ? p : [{ type: 'text' as const, text: '\n' }, ...p]));
}

export function blocks(input: From<core.BlockView[]>): Block[] {
  const raw = as<core.BlockView[]>(input);
  const out: Block[] = [];
  for (const b of list(raw)) {
    switch (b?.type) {
      case 'paragraph':
        out.push({ type: 'paragraph', inlines: inlines(b.inlines) });
        break;
      case 'code':
        out.push({ type: 'code', text: str(b.text), lang: strOrNull(b.lang), label: strOrNull(b.label), tokens: list(b.tokens).map((t) => ({ kind: str(t?.kind, 'plain'), text: str(t?.text) })) });
        break;
      case 'quote':
        out.push({ type: 'quote', inlines: quoteInlines(b.blocks) });
        break;
      case 'list':
        out.push({ type: 'list', ordered: b.ordered === true, start: num(b.start, 1), items: list(b.items).map((i) => inlines(i)) });
        break;
      default:
        break;
    }
  }
  return out;
}

export function driveOpenUrl(base: string, nodeId: string): string {
  try {
    return new URL('/app/open/' + encodeURIComponent(nodeId), base).toString();
  } catch {
    return '';
  }
}

export type Card = { kind: string } & Record<string, unknown>;

function cardBlocks(input: From<core.CardBlockView[]>): Record<string, unknown>[] {
  const raw = as<core.CardBlockView[]>(input);
  const out: Record<string, unknown>[] = [];
  for (const b of list(raw)) {
    switch (b?.type) {
      case 'header':
        out.push({ type: 'header', text: str(b.text) });
        break;
      case 'text':
        out.push({
          type: 'text',
          blocks: blocks(b.blocks),
          image: b.image ? { src: image(b.image.src), alt: str(b.image.alt) } : null,
          button: b.button ? button(b.button) : null,
        });
        break;
      case 'fields':
        out.push({
          type: 'fields',
          fields: list(b.fields).map((f) => ({ title: strOrNull(f?.title), blocks: blocks(f?.blocks), wide: f?.wide === true })),
        });
        break;
      case 'image':
        out.push({ type: 'image', image: { src: image(b.image?.src), alt: str(b.image?.alt) }, title: strOrNull(b.title) });
        break;
      case 'context':
        out.push({ type: 'context', blocks: blocks(b.blocks), time: timeOrNull(b.time) });
        break;
      case 'divider':
        out.push({ type: 'divider' });
        break;
      case 'actions':
        out.push({ type: 'actions', buttons: list(b.buttons).map(button) });
        break;
      default:
        break;
    }
  }
  return out;
}

function button(input: From<core.ButtonView>) {
  const raw = as<core.ButtonView>(input);
  return {
    text: strOrNull(raw?.text),
    style: strOrNull(raw?.style),
    url: strOrNull(raw?.url),
    actionId: strOrNull(raw?.actionId),
    value: strOrNull(raw?.value),
    blockId: strOrNull(raw?.blockId),
  };
}

export function card(input: From<core.CardView>, authorName: string, at: number): Card | null {
  const raw = as<core.CardView>(input);
  // Cards are tagged by "type" with their fields beside it.
  if (!raw) return null;
  const d = raw;
  switch (d.type) {
    case 'file':
      return {
        kind: 'file',
        name: str(d.name),
        size: num(d.size),
        mime: str(d.mime),
        url: driveOpenUrl(str(d.drive), str(d.nodeId)),
        source: { drive: str(d.drive), nodeId: str(d.nodeId), version: str(d.version) },
        thumb: image(d.thumb),
        received: d.received === true,
        deleteAfter: timeOrNull(d.deleteAfter),
      };
    case 'call':
      return {
        kind: 'call',
        url: str(d.url),
        title: null,
        startedBy: authorName,
        startedAt: timeOrNull(d.startedAt) ?? at,
        endedAt: null,
        participants: null,
      };
    case 'event':
      return {
        kind: 'event',
        uid: str(d.uid),
        title: str(d.title),
        start: time(d.startsAt),
        end: time(d.endsAt),
        allDay: d.allDay === true,
        meetUrl: strOrNull(d.meetUrl),
      };
    case 'mail':
      return {
        kind: 'mail',
        from: str(d.fromName) || str(d.from),
        subject: str(d.subject),
        excerpt: str(d.snippet),
        url: d.eml?.nodeId ? driveOpenUrl(str(d.eml.drive), str(d.eml.nodeId)) : '',
        eml: d.eml ? { drive: str(d.eml.drive), nodeId: str(d.eml.nodeId), version: str(d.eml.version) } : null,
      };
    case 'linkPreview': {
      const url = str(d.url);
      let host = '';
      try {
        host = new URL(url).host;
      } catch {
        host = '';
      }
      return {
        kind: 'link',
        url,
        title: str(d.title) || url,
        description: str(d.description),
        site: str(d.siteName) || host || url,
        image: image(d.image),
      };
    }
    case 'rich': {
      let converted = cardBlocks(d.blocks);
      if (converted.length === 0) {
        const fallback = strOrNull(d.fallback);
        if (fallback === null) return null;
        converted = [{ type: 'text', blocks: [{ type: 'paragraph', inlines: [{ type: 'text', text: fallback }] }], image: null, button: null }];
      }
      return { kind: 'rich', stripe: strOrNull(d.stripe), blocks: converted };
    }
    default:
      return null;
  }
}

export interface Message {
  id: string;
  seq: number | null;
  channelId: string;
  author: User;
  at: number;
  editedAt: number | null;
  deleted: boolean;
  state: 'sending' | 'sent' | 'failed';
  blocks: Block[];
  attachments: Card[];
  reactions: { emoji: string; count: number; mine: boolean; names: string[] }[];
  thread: { replies: number; lastReplyAt: number | null; participants: User[]; unread: boolean } | null;
  threadRoot: number | null;
  mentionsMe: boolean;
  own: boolean;
  canEdit: boolean;
  canDelete: boolean;
  saved: boolean;
  pinned: boolean;
  showHeader: boolean;
  failure: string | null;
}

export function message(input: From<core.MessageView>): Message {
  const raw = as<core.MessageView>(input);
  const author = user(raw?.author);
  const at = time(raw?.createdAt);
  const deleted = raw?.deleted === true;
  const delivery = raw?.delivery;
  const thread = raw?.thread;
  return {
    id: str(raw?.key),
    seq: numOrNull(raw?.seq),
    channelId: str(raw?.channelId),
    author,
    at,
    editedAt: timeOrNull(raw?.editedAt),
    deleted,
    state: delivery === 'sent' ? 'sent' : delivery === 'failed' ? 'failed' : 'sending',
    blocks: deleted ? [] : blocks(raw?.blocks),
    attachments: deleted
      ? []
      : list(raw?.cards).map((c) => card(c, author.name, at)).filter((c): c is Card => c !== null),
    reactions: list(raw?.reactions).map((r) => ({
      emoji: str(r?.emoji),
      count: num(r?.count),
      mine: r?.mine === true,
      names: list(r?.names).filter((n) => typeof n === 'string'),
    })),
    thread: thread
      ? { replies: num(thread.replyCount), lastReplyAt: timeOrNull(thread.lastReplyAt), participants: [], unread: thread.unread === true }
      : null,
    threadRoot: numOrNull(raw?.threadRootSeq),
    mentionsMe: raw?.mentionsMe === true,
    own: raw?.author?.isMe === true,
    canEdit: raw?.canEdit === true,
    canDelete: raw?.canDelete === true,
    saved: raw?.saved === true,
    pinned: raw?.pinned === true,
    showHeader: raw?.grouped !== true,
    failure: strOrNull(raw?.failure),
  };
}

export interface MessageWindow {
  channelId: string;
  messages: Message[];
  hasBefore: boolean;
  hasAfter: boolean;
  trimmed: boolean;
  lastReadSeq: number | null;
  // The core is fetching missing history; a timeline event follows when it is stored.
  loading: boolean;
}

export function messageWindow(input: From<core.MessageWindowView>): MessageWindow {
  const raw = as<core.MessageWindowView>(input);
  return {
    channelId: str(raw?.channelId),
    messages: list(raw?.messages).map(message),
    hasBefore: raw?.hasMoreBefore === true,
    hasAfter: raw?.hasMoreAfter === true,
    trimmed: raw?.historyTrimmed === true,
    lastReadSeq: numOrNull(raw?.lastReadSeq),
    loading: raw?.loading === true,
  };
}

export function thread(input: From<core.ThreadView>): { root: Message; replies: Message[] } {
  const raw = as<core.ThreadView>(input);
  return { root: { ...message(raw?.root), showHeader: true }, replies: list(raw?.replies).map(message) };
}

export function inboxItem(input: From<core.EverythingItemView>) {
  const raw = as<core.EverythingItemView>(input);
  const kind = raw?.kind === 'mention' || raw?.kind === 'thread' ? raw.kind : 'dm';
  return {
    accountId: str(raw?.accountId),
    company: company(raw),
    channel: {
      id: str(raw?.channelId),
      kind: str(raw?.channelKind, 'public'),
      name: str(raw?.channelLabel),
      unread: raw?.badge?.unread === true,
      mentions: num(raw?.badge?.mentions),
      muted: false,
      presence: null,
    },
    preview: str(raw?.preview),
    author: str(raw?.author?.name),
    at: time(raw?.at),
    kind,
    seq: num(raw?.seq),
    threadRoot: numOrNull(raw?.threadRootSeq),
  };
}

export function savedItem(input: From<core.SavedItemView>, channelKind: string) {
  const raw = as<core.SavedItemView>(input);
  return {
    accountId: str(raw?.accountId),
    channelId: str(raw?.channelId),
    channelName: str(raw?.channelLabel),
    channelKind,
    seq: num(raw?.seq),
    threadRoot: numOrNull(raw?.threadRootSeq),
    author: strOrNull(raw?.author?.name),
    at: timeOrNull(raw?.at),
    preview: str(raw?.preview),
    remindAt: timeOrNull(raw?.remindAt),
    savedAt: time(raw?.savedAt),
  };
}

export function scheduledItem(input: From<core.ScheduledItemView>) {
  const raw = as<core.ScheduledItemView>(input);
  return {
    key: str(raw?.key),
    channelId: str(raw?.channelId),
    label: str(raw?.label),
    preview: str(raw?.preview),
    sendAt: time(raw?.sendAt),
  };
}

export function browseEntry(input: From<core.BrowseChannelView>) {
  const raw = as<core.BrowseChannelView>(input);
  return {
    id: str(raw?.id),
    name: str(raw?.name),
    topic: str(raw?.topic),
    memberCount: num(raw?.memberCount),
    archived: raw?.archived === true,
    private: raw?.private === true,
    joined: raw?.joined === true,
  };
}

export function member(input: From<core.MemberView>) {
  const raw = as<core.MemberView>(input);
  const u = user(raw?.user);
  if (raw?.presence) {
    u.presence = presence(raw.presence);
    u.status = personStatus(raw.presence);
  }
  return { user: u, role: str(raw?.role), me: raw?.user?.isMe === true };
}

export interface Membership {
  level: 'all' | 'mentions' | 'none';
  muted: boolean;
  hidden: boolean;
  section: string | null;
}

export function membership(input: From<core.ChannelDetailsView>, cachedSidebar: From<core.SidebarView> | undefined, channelId: string): Membership {
  const raw = as<core.ChannelDetailsView>(input);
  const level = raw?.notify === 'mentions' || raw?.notify === 'none' ? raw.notify : 'all';
  let hidden = false;
  let section: string | null = null;
  const sidebar = as<core.SidebarView>(cachedSidebar);
  if (sidebar) {
    const listing = list(sidebar.sections).filter(
      (s) => s?.kind !== 'unread' && list(s?.items).some((i) => i?.channelId === channelId),
    );
    hidden = listing.length === 0;
    const custom = listing.find((s) => s?.kind === 'custom');
    section = custom ? strOrNull(custom.title) : null;
  }
  return { level, muted: raw?.muted === true, hidden, section };
}

export function membershipSettings(m: Membership) {
  return {
    notify: m.level,
    muted: m.muted,
    hidden: m.hidden,
    ...(m.section ? { sidebarSection: m.section } : {}),
  };
}

export function searchHit(input: From<core.SearchHitView>, companies: Map<string, Company>, channelKind: string) {
  const raw = as<core.SearchHitView>(input);
  const parts = list(raw?.snippet);
  let snippet = '';
  const ranges: [number, number][] = [];
  for (const p of parts) {
    const text = typeof p === 'string' ? p : str(p?.text);
    if (typeof p === 'object' && p?.highlight === true) ranges.push([snippet.length, snippet.length + text.length]);
    snippet += text;
  }
  const accountId = str(raw?.accountId);
  return {
    accountId,
    company: companies.get(accountId) ?? { name: '', color: DEFAULT_COLOR, logo: null },
    channelId: str(raw?.channelId),
    channelName: str(raw?.channelLabel),
    channelKind,
    seq: num(raw?.seq),
    author: str(raw?.author?.name),
    at: time(raw?.at),
    snippet,
    ranges,
  };
}

export function switcherItem(input: From<core.QuickSwitchItemView>) {
  const raw = as<core.QuickSwitchItemView>(input);
  const kind = raw?.kind === 'person' ? 'person' : 'channel';
  return {
    accountId: str(raw?.accountId),
    company: company(raw),
    kind,
    channelId: strOrNull(raw?.channelId),
    userId: strOrNull(raw?.userId),
    label: str(raw?.label),
    channelKind: raw?.kind === 'channel' ? 'public' : 'dm',
    presence: null,
  };
}

export interface CompletionItem {
  kind: 'bot' | 'user' | 'channel' | 'group' | 'special';
  /** For specials: here or everyone. */
  special: 'here' | 'everyone' | null;
  id: string | null;
  insert: string;
  label: string;
  detail: string;
  presence: Presence | null;
  guest: boolean;
}

export function completion(input: From<core.CompletionItem>): CompletionItem {
  const raw = as<core.CompletionItem>(input);
  // The target is {type, id}; here and everyone carry no id.
  const target = str(raw?.target?.type);
  const known = target === 'bot' || target === 'user' || target === 'channel' || target === 'group';
  const special = target === 'here' || target === 'everyone' ? target : null;
  return {
    kind: known ? target : 'special',
    special,
    id: targetId(raw?.target),
    insert: str(raw?.insert),
    label: (special ? '@' : '') + str(raw?.label),
    detail: str(raw?.detail) || (special ?? ''),
    presence: null,
    guest: raw?.guest === true,
  };
}

export function device(input: From<core.DeviceView>) {
  const raw = as<core.DeviceView>(input);
  return {
    id: str(raw?.id),
    name: str(raw?.name),
    platform: str(raw?.platform),
    lastSeen: time(raw?.lastSeenAt ?? raw?.createdAt),
    current: raw?.current === true,
  };
}

export function driveFolder(input: From<core.DriveFolderView>) {
  const raw = as<core.DriveFolderView>(input);
  return {
    folder: strOrNull(raw?.folder),
    parent: strOrNull(raw?.parent),
    name: str(raw?.name),
    entries: list(raw?.entries).map((e) => ({
      id: str(e?.nodeId),
      name: str(e?.name),
      folder: e?.folder === true,
      size: num(e?.size),
      mime: str(e?.mime),
      modified: time(e?.modifiedAt),
    })),
  };
}

export function drivePick(input: From<core.DrivePickView>) {
  const raw = as<core.DrivePickView>(input);
  return {
    nodeId: str(raw?.file?.nodeId),
    name: str(raw?.file?.name),
    withoutAccess: list(raw?.withoutAccess).map((p) => str(p?.name)),
    ref: raw?.file ?? null,
  };
}

/** One person of a channel's busy times. */
export function freeBusy(input: From<core.FreeBusyPerson>) {
  const raw = as<core.FreeBusyPerson>(input);
  return {
    userId: str(raw?.user?.id),
    name: str(raw?.user?.name),
    email: str(raw?.email),
    known: raw?.known === true,
    busy: list(raw?.busy).map((b) => ({ start: time(b?.startsAt), end: time(b?.endsAt) })),
  };
}

export function isBusy(person: { busy: { start: number; end: number }[] }, start: number, end: number): boolean {
  return person.busy.some((b) => b.start < end && b.end > start);
}

export function app(input: From<core.AppView>) {
  const raw = as<core.AppView>(input);
  return { id: str(raw?.id), settings: raw?.settings ?? null, createdAt: time(raw?.createdAt) };
}

export function createdApp(input: From<core.AppCreatedView>) {
  const raw = as<core.AppCreatedView>(input);
  return { app: app(raw?.app), token: str(raw?.token), signingSecret: str(raw?.signingSecret), apiUrl: str(raw?.apiUrl) };
}

export function webhook(input: From<core.WebhookView>) {
  const raw = as<core.WebhookView>(input);
  return { id: str(raw?.id), channelId: str(raw?.channelId), name: str(raw?.name), createdAt: time(raw?.createdAt) };
}

export function createdWebhook(input: From<core.WebhookCreatedView>) {
  const raw = as<core.WebhookCreatedView>(input);
  return { webhook: webhook(raw?.webhook), slackUrl: str(raw?.slackUrl), url: str(raw?.url) };
}

export function slashCommand(input: From<core.CommandView>) {
  const raw = as<core.CommandView>(input);
  return { command: str(raw?.command), description: str(raw?.description), usageHint: str(raw?.usageHint), appName: str(raw?.appName) };
}

/** An app's answer to a command, drawn like a message of its own. */
export function commandResult(input: From<core.CommandResultView>, at: number) {
  const raw = as<core.CommandResultView>(input);
  return {
    blocks: blocks(raw?.blocks),
    cards: list(raw?.cards).map((c) => card(c, '', at)).filter((c): c is Card => c !== null),
    inChannel: raw?.inChannel === true,
  };
}

// Preferences.

export interface WorkHours {
  days: number[];
  start: number;
  end: number;
}

export interface NotificationPrefs {
  accountId: string;
  enabled: boolean;
  sound: boolean;
  level: string;
  calendarStatus: boolean;
  mailDigest: boolean | null;
  keywords: string[] | null;
  dndSchedule: boolean;
  dndUntil: number | null;
  workHours: WorkHours | null;
}

export interface UiPreferences {
  theme: 'system' | 'light' | 'dark';
  density: 'comfortable' | 'compact';
  launchAtLogin: boolean;
  locale: string;
  sidebarWidth: number;
  notifications: NotificationPrefs[];
}

export const EMPTY_CORE_PREFERENCES = {
  theme: 'system',
  density: 'comfortable',
  startAtLogin: false,
  notifications: [],
  server: [],
};

export function preferences(input: From<core.Preferences>, locale: string, sidebarWidth: number, now = Date.now()): UiPreferences {
  const raw = as<core.Preferences>(input);
  const server = list(raw?.server);
  return {
    theme: raw?.theme === 'light' || raw?.theme === 'dark' ? raw.theme : 'system',
    density: raw?.density === 'compact' ? 'compact' : 'comfortable',
    launchAtLogin: raw?.startAtLogin === true,
    locale,
    sidebarWidth,
    notifications: list(raw?.notifications).map((n) => {
      const sp = server.find((s) => s?.accountId === n?.accountId);
      const dnd = timeOrNull(sp?.dndUntil);
      const wh = n?.workHours;
      return {
        accountId: str(n?.accountId),
        enabled: n?.enabled === true,
        sound: n?.sound === true,
        level: str(n?.level) || 'all',
        calendarStatus: n?.calendarStatus === true,
        mailDigest: typeof sp?.mailDigest === 'boolean' ? sp.mailDigest : null,
        keywords: Array.isArray(sp?.keywords) ? sp.keywords.filter((k: unknown) => typeof k === 'string') : null,
        dndSchedule: n?.dndSchedule === true,
        dndUntil: dnd !== null && dnd > now ? dnd : null,
        workHours: wh
          ? { days: list(wh.days).map((d) => num(d) - 1), start: num(wh.startMinute), end: num(wh.endMinute) }
          : null,
      };
    }),
  };
}

export function corePreferences(ui: UiPreferences, kept: Raw | null) {
  const base = kept ?? EMPTY_CORE_PREFERENCES;
  const old = list(base.notifications);
  return {
    ...base,
    theme: ui.theme,
    density: ui.density,
    startAtLogin: ui.launchAtLogin,
    notifications: ui.notifications.map((n) => {
      const before = old.find((o) => o?.accountId === n.accountId);
      return {
        accountId: n.accountId,
        enabled: n.enabled,
        sound: n.sound,
        level: n.level,
        calendarStatus: n.calendarStatus,
        dndSchedule: n.dndSchedule,
        ...(before && before.mutedUntil !== undefined ? { mutedUntil: before.mutedUntil } : {}),
        ...(n.workHours
          ? { workHours: { days: n.workHours.days.map((d) => d + 1), startMinute: n.workHours.start, endMinute: n.workHours.end } }
          : {}),
      };
    }),
  };
}
