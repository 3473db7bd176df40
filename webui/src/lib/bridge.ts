// CoreBridge: one operation per core command. It shapes the arguments, converts the answers
// through the adapters, raises the UI-made errors, and keeps the few caches the screens need
// (messages on screen, companies, sidebars, preferences, sign-in steps).
//
// All of it runs on the page's single event loop; stale answers are the screens' concern, except
// for the sign-in attempt counter kept here.

/* eslint-disable @typescript-eslint/no-explicit-any */
import * as A from './adapters';
import { asUiError, isUiError, signInFailure, uiError, type UiError } from './errors';
import type { EventClient, InvokeOptions, IpcClient } from './ipc';
import { EventPump, type UiEvent } from './events';
import { LOCALE_KEY, SIDEBAR_WIDTH_KEY, readStored, writeStored } from './storage';
import { normalise } from './i18n/languages';
import { isoMillis, isoSeconds } from './time';

type Raw = any;

export const MESSAGE_CACHE_LIMIT = 5000;
export const MAX_UPLOAD_BYTES = 67108864;
export const PASTED_IMAGE_NAME = 'plakken.png';
export const ACCESS_KEY_PREFIX = 'talvenor-guest-key1:';

export const FEATURES = {
  saved: true,
  meet: true,
  attach: true,
  accountLevel: true,
  drive: true,
  calendar: true,
  membership: true,
  dnd: true,
  channels: true,
  messageActions: true,
} as const;

export type Anchor = { type: 'latest' } | { type: 'before' | 'after' | 'around'; seq: number };

export interface PendingAccount {
  handoffId: string;
  email: string;
  displayName: string;
  company: A.Company;
  mismatch: boolean;
}

/** Insertion-ordered map whose re-put moves a key to the newest place. */
export class MessageCache {
  private readonly map = new Map<string, Raw>();

  put(raw: Raw): void {
    const key = raw?.key;
    if (typeof key !== 'string') return;
    this.map.delete(key);
    this.map.set(key, raw);
  }

  /** Drops the oldest entries once a batch is in. */
  trim(limit = MESSAGE_CACHE_LIMIT): void {
    for (const key of this.map.keys()) {
      if (this.map.size <= limit) break;
      this.map.delete(key);
    }
  }

  putAll(raws: Raw[]): void {
    for (const r of raws) this.put(r);
    this.trim();
  }

  get(key: string): Raw | undefined {
    return this.map.get(key);
  }

  clear(): void {
    this.map.clear();
  }

  get size(): number {
    return this.map.size;
  }
}

export function base64url(bytes: Uint8Array): string {
  let binary = '';
  for (const b of bytes) binary += String.fromCharCode(b);
  return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export interface UploadFile {
  name: string;
  type: string;
  size: number;
  arrayBuffer(): Promise<ArrayBuffer>;
}

export class CoreBridge {
  readonly messages = new MessageCache();
  readonly companies = new Map<string, A.Company>();
  readonly sidebars = new Map<string, Raw>();
  keptPreferences: Raw | null = null;
  readonly features = FEATURES;

  private readonly steps = new Map<string, Raw>();
  private readonly waiters = new Map<string, (step: Raw) => void>();
  private current: { id: string; email: string } | null = null;
  private attempt = 0;
  readonly pump: EventPump;

  constructor(
    readonly ipc: IpcClient,
    events: EventClient,
    private readonly clipboard: { writeText(text: string): Promise<void> } | null = globalThis.navigator?.clipboard ?? null,
  ) {
    this.pump = new EventPump(this, events);
  }

  /** Invokes a core command with its args record; a malformed rejection becomes INTERNAL. */
  async call(name: string, args: Record<string, unknown> = {}, options?: InvokeOptions): Promise<Raw> {
    try {
      return await this.ipc.invoke('core_' + name, { args }, options);
    } catch (error) {
      throw asUiError(error);
    }
  }

  private cached(key: string): Raw {
    const raw = this.messages.get(key);
    if (!raw) throw uiError('NOT_FOUND', 'message is not on screen');
    return raw;
  }

  private sentSeq(key: string): number {
    const raw = this.cached(key);
    if (typeof raw.seq !== 'number') throw uiError('VALIDATION_ERROR', 'message is not sent yet');
    return raw.seq;
  }

  channelKind(accountId: string, channelId: string): string {
    for (const s of this.sidebars.get(accountId)?.sections ?? []) {
      for (const i of s?.items ?? []) if (i?.channelId === channelId) return i.kind ?? 'public';
    }
    return 'public';
  }

  // Event stream.

  subscribe(handler: (e: UiEvent) => void): () => void {
    return this.pump.subscribe(handler);
  }

  /** Called by the pump for every signIn event. */
  noteSignInStep(step: Raw): void {
    const id = step?.signInId;
    if (typeof id !== 'string') return;
    this.steps.set(id, step);
    if (step.type === 'confirm' || step.type === 'failed' || step.type === 'done') {
      const waiter = this.waiters.get(id);
      if (waiter) waiter(step);
    }
  }

  // Accounts and sidebars.

  async accounts(): Promise<A.Account[]> {
    this.pump.start();
    const raw = await this.call('accounts');
    const list = A.accounts(raw);
    this.companies.clear();
    for (const a of list) this.companies.set(a.id, a.company);
    return list;
  }

  async activate(accountId: string): Promise<void> {
    // It answers with the whole sidebar, which the page already has.
    await this.call('set_active', { accountId }, { discard: true });
  }

  async sidebar(accountId: string): Promise<A.Sidebar> {
    const raw = await this.call('sidebar', { accountId });
    this.sidebars.set(accountId, raw);
    return A.sidebar(raw, this.companies.get(accountId)?.color ?? A.DEFAULT_COLOR);
  }

  async channel(accountId: string, channelId: string) {
    return A.channel(await this.call('channel', { accountId, channelId }));
  }

  async channelInfo(accountId: string, channelId: string) {
    return A.channel(await this.call('channel_info', { accountId, channelId }));
  }

  async messagesWindow(accountId: string, channelId: string, anchor: Anchor, limit: number) {
    const raw = await this.call('messages', { accountId, channelId, anchor, limit });
    this.messages.putAll(Array.isArray(raw?.messages) ? raw.messages : []);
    return A.messageWindow(raw);
  }

  async thread(accountId: string, channelId: string, rootSeq: number) {
    const raw = await this.call('thread', { accountId, channelId, rootSeq });
    if (raw === null || raw === undefined) throw uiError('NOT_FOUND', 'thread is loading');
    this.messages.putAll([raw.root, ...(Array.isArray(raw.replies) ? raw.replies : [])]);
    return A.thread(raw);
  }

  async everything() {
    const raw = await this.call('everything');
    return entries(raw, 'items').map(A.inboxItem);
  }

  private hits(raw: Raw) {
    const list = entries(raw, 'hits');
    return list.map((h: Raw) => A.searchHit(h, this.companies, this.channelKind(h?.accountId, h?.channelId)));
  }

  async search(query: string, scope: string | null = null) {
    const hits = this.hits(await this.call('search', { query }));
    return scope ? hits.filter((h: { accountId: string }) => h.accountId === scope) : hits;
  }

  async searchServer(accountId: string, query: string) {
    return this.hits(await this.call('search_server', { accountId, query }));
  }

  async quickSwitch(query: string) {
    const raw = await this.call('quick_switch', { query });
    return entries(raw, 'items').map(A.switcherItem);
  }

  async saved(accountId: string) {
    const raw = await this.call('saved', { accountId });
    return entries(raw, 'items').map((i: Raw) =>
      A.savedItem(i, this.channelKind(accountId, i?.channelId)),
    );
  }

  async complete(accountId: string, channelId: string, prefix: string) {
    const raw = await this.call('complete', { accountId, channelId, prefix });
    return entries(raw, 'items').map(A.completion);
  }

  // Messages.

  async send(accountId: string, channelId: string, body: string, threadRootSeq: number | null = null, sendAt: number | null = null) {
    const draft: Raw = { body, threadRootSeq, files: [] };
    if (sendAt !== null) draft.sendAt = isoSeconds(sendAt);
    await this.call('send', { accountId, channelId, draft });
  }

  async messageLink(accountId: string, channelId: string, key: string): Promise<string> {
    return this.call('message_link', { accountId, channelId, seq: this.sentSeq(key) });
  }

  async resolveLink(url: string): Promise<{ accountId: string; channelId: string; seq: number } | null> {
    return (await this.call('resolve_link', { url })) ?? null;
  }

  async pin(accountId: string, channelId: string, key: string, pinned: boolean) {
    await this.call('pin', { accountId, channelId, seq: this.sentSeq(key), pinned });
  }

  async apps(accountId: string) {
    const raw = await this.call('apps', { accountId });
    return entries(raw).map(A.app);
  }

  async createApp(accountId: string, name: string, requestUrl?: string) {
    return A.createdApp(await this.call('create_app', { accountId, name, ...(requestUrl ? { requestUrl } : {}) }));
  }

  async importAppManifest(accountId: string, manifest: string) {
    return A.createdApp(await this.call('import_app_manifest', { accountId, manifest }));
  }

  async updateApp(accountId: string, appId: string, settings: Raw) {
    return A.app(await this.call('update_app', { accountId, appId, settings }));
  }

  async deleteApp(accountId: string, appId: string) {
    await this.call('delete_app', { accountId, appId });
  }

  async webhooks(accountId: string, channelId: string) {
    const raw = await this.call('webhooks', { accountId, channelId });
    return entries(raw).map(A.webhook);
  }

  async createWebhook(accountId: string, channelId: string, name: string) {
    return A.createdWebhook(await this.call('create_webhook', { accountId, channelId, name }));
  }

  async deleteWebhook(accountId: string, webhookId: string) {
    await this.call('delete_webhook', { accountId, webhookId });
  }

  async commands(accountId: string, channelId: string) {
    const raw = await this.call('commands', { accountId, channelId });
    return entries(raw).map(A.slashCommand);
  }

  async runCommand(accountId: string, channelId: string, command: string, text: string, threadRootSeq: number | null) {
    const raw = await this.call('run_command', {
      accountId,
      channelId,
      command,
      text,
      ...(threadRootSeq !== null ? { threadRootSeq } : {}),
    });
    return A.commandResult(raw, Date.now());
  }

  async cardAction(accountId: string, channelId: string, key: string, btn: { actionId: string | null; blockId: string | null; value: string | null }) {
    const raw = this.cached(key);
    if (typeof raw.seq !== 'number' || !btn.actionId) throw uiError('VALIDATION_ERROR', 'not an action of a sent message');
    await this.call('card_action', {
      accountId,
      channelId,
      seq: raw.seq,
      actionId: btn.actionId,
      ...(btn.blockId ? { blockId: btn.blockId } : {}),
      ...(btn.value !== null ? { value: btn.value } : {}),
    });
  }

  async pins(accountId: string, channelId: string) {
    const raw = await this.call('pins', { accountId, channelId });
    const list = entries(raw, 'messages');
    this.messages.putAll(list);
    return list.map(A.message);
  }

  async markUnread(accountId: string, channelId: string, seq: number | null, key?: string) {
    const s = seq ?? (key ? this.messages.get(key)?.seq : undefined);
    if (typeof s !== 'number') return;
    await this.call('mark_unread', { accountId, channelId, seq: s });
  }

  async draft(accountId: string, channelId: string, threadRoot: number | null = null): Promise<string> {
    const raw = await this.call('draft', { accountId, channelId, ...(threadRoot !== null ? { threadRoot } : {}) });
    return typeof raw === 'string' ? raw : '';
  }

  async setDraft(accountId: string, channelId: string, text: string, threadRoot: number | null = null) {
    await this.call('set_draft', { accountId, channelId, text, ...(threadRoot !== null ? { threadRoot } : {}) });
  }

  async scheduled(accountId: string) {
    const raw = await this.call('scheduled', { accountId });
    return entries(raw, 'items').map(A.scheduledItem);
  }

  async sendNow(accountId: string, key: string) {
    await this.call('send_now', { accountId, key });
  }

  async cancelScheduled(accountId: string, key: string) {
    await this.call('discard', { accountId, key });
  }

  async edit(accountId: string, channelId: string, key: string, body: string) {
    await this.call('edit', { accountId, channelId, seq: this.sentSeq(key), body });
  }

  async remove(accountId: string, channelId: string, key: string) {
    const raw = this.cached(key);
    if (raw.delivery !== 'sent' || typeof raw.seq !== 'number') await this.call('discard', { accountId, key });
    else await this.call('delete', { accountId, channelId, seq: raw.seq });
  }

  async source(accountId: string, channelId: string, key: string): Promise<string> {
    const raw = this.cached(key);
    return this.call('message_source', { accountId, channelId, seq: typeof raw.seq === 'number' ? raw.seq : null, key });
  }

  async react(accountId: string, channelId: string, key: string, emoji: string) {
    const raw = this.cached(key);
    const seq = this.sentSeq(key);
    const mine = (Array.isArray(raw.reactions) ? raw.reactions : []).some((r: Raw) => r?.emoji === emoji && r?.mine === true);
    await this.call('react', { accountId, channelId, seq, emoji, add: !mine });
  }

  async save(accountId: string, channelId: string, key: string, remindAt: number | null) {
    await this.call('save', { accountId, channelId, seq: this.sentSeq(key), remindAt: remindAt === null ? null : isoSeconds(remindAt) });
  }

  async unsave(accountId: string, channelId: string, seq: number | null, key?: string) {
    const s = seq ?? (key ? this.messages.get(key)?.seq : undefined);
    if (typeof s !== 'number') return;
    await this.call('unsave', { accountId, channelId, seq: s });
  }

  // Channels and membership.

  async membership(accountId: string, channelId: string) {
    return A.membership(await this.call('channel_header', { accountId, channelId }), this.sidebars.get(accountId), channelId);
  }

  async setMembership(accountId: string, channelId: string, settings: A.Membership) {
    await this.call('set_membership', { accountId, channelId, settings: A.membershipSettings(settings) });
  }

  async createChannel(accountId: string, input: { name: string; topic: string; private: boolean; members: string[] }): Promise<string> {
    return this.call('create_channel', {
      accountId,
      input: { name: input.name, ...(input.topic ? { topic: input.topic } : {}), private: input.private, members: input.members },
    });
  }

  async openConversation(accountId: string, people: string[]): Promise<string> {
    return this.call('open_conversation', { accountId, people });
  }

  async browseChannels(accountId: string, query: string) {
    const raw = await this.call('browse_channels', { accountId, query });
    return entries(raw, 'channels').map(A.browseEntry);
  }

  async joinChannel(accountId: string, channelId: string) {
    await this.call('join_channel', { accountId, channelId });
  }

  async downloadFile(
    accountId: string,
    channelId: string,
    file: { source: { drive: string; nodeId: string; version: string } | null; name: string; size: number; mime: string; received: boolean; deleteAfter: number | null },
  ): Promise<boolean> {
    if (!file.source || !file.source.drive) throw uiError('VALIDATION_ERROR', 'Missing Drive reference');
    return (
      (await this.call('download_file', {
        accountId,
        channelId,
        file: {
          drive: file.source.drive,
          nodeId: file.source.nodeId,
          version: file.source.version,
          name: file.name,
          size: file.size,
          mime: file.mime,
          received: file.received,
          ...(file.deleteAfter !== null ? { deleteAfter: isoMillis(file.deleteAfter) } : {}),
        },
      })) === true
    );
  }

  async exportChannel(accountId: string, channelId: string): Promise<boolean> {
    return (await this.call('export_channel', { accountId, channelId })) === true;
  }

  async leaveChannel(accountId: string, channelId: string) {
    await this.call('leave_channel', { accountId, channelId });
  }

  async archiveChannel(accountId: string, channelId: string, archived: boolean) {
    await this.call('archive_channel', { accountId, channelId, archived });
  }

  async updateChannel(accountId: string, channelId: string, change: { name: string } | { topic: string } | { private: true }) {
    await this.call('update_channel', { accountId, channelId, ...change });
  }

  async members(accountId: string, channelId: string) {
    const raw = await this.call('channel_members', { accountId, channelId });
    return entries(raw, 'members').map(A.member);
  }

  async addMembers(accountId: string, channelId: string, users: string[]) {
    await this.call('add_members', { accountId, channelId, users });
  }

  async removeMember(accountId: string, channelId: string, userId: string) {
    await this.call('remove_member', { accountId, channelId, userId });
  }

  // Status.

  async setStatus(accountId: string, status: { text?: string | null; emoji?: string | null; until?: number | null }) {
    await this.call('set_status', {
      accountId,
      text: status.text ?? null,
      emoji: status.emoji ?? null,
      until: status.until == null ? null : isoSeconds(status.until),
    });
  }

  async setDnd(accountId: string, until: number | null) {
    await this.call('set_dnd', { accountId, until: until === null ? null : isoSeconds(until) });
    const server: Raw[] = Array.isArray(this.keptPreferences?.server) ? this.keptPreferences.server : [];
    const entry = server.find((s) => s?.accountId === accountId);
    if (entry) {
      if (until === null) delete entry.dndUntil;
      else entry.dndUntil = isoSeconds(until);
    }
  }

  async markThreadRead(accountId: string, channelId: string, rootSeq: number, seq: number) {
    await this.call('mark_thread_read', { accountId, channelId, rootSeq, seq });
  }

  async markRead(accountId: string, channelId: string, seq: number) {
    await this.call('mark_read', { accountId, channelId, seq });
  }

  async typing(accountId: string, channelId: string) {
    await this.call('typing', { accountId, channelId });
  }

  async retry(accountId: string, key: string) {
    await this.call('retry', { accountId, key });
  }

  async startMeet(accountId: string, channelId: string): Promise<string> {
    const raw = await this.call('start_call', { accountId, channelId });
    return typeof raw?.moderatorUrl === 'string' ? raw.moderatorUrl : '';
  }

  async attach(accountId: string, channelId: string, file: UploadFile, threadRootSeq: number | null = null) {
    if (file.size > MAX_UPLOAD_BYTES) throw uiError('MESSAGE_TOO_LARGE', 'file too large');
    const data = Array.from(new Uint8Array(await file.arrayBuffer()));
    const ref = await this.call('upload_data', { accountId, channelId, name: file.name || PASTED_IMAGE_NAME, mime: file.type, data });
    await this.call('send', { accountId, channelId, draft: { body: '', threadRootSeq, files: [ref] } });
  }

  async answerCall(accountId: string, channelId: string, callId: string) {
    await this.call('answer_call', { accountId, channelId, callId });
  }

  async declineCall(accountId: string, channelId: string, callId: string, reply: string | null) {
    await this.call('decline_call', { accountId, channelId, callId, reply });
  }

  async driveFolder(accountId: string, folder: string | null) {
    return A.driveFolder(await this.call('drive_folder', { accountId, folder }));
  }

  async pickFromDrive(accountId: string, channelId: string, nodeId: string) {
    return A.drivePick(await this.call('pick_from_drive', { accountId, channelId, nodeId }));
  }

  async shareFromDrive(accountId: string, channelId: string, pick: { nodeId: string; ref: Raw }, grant: boolean) {
    if (grant) await this.call('grant_drive_access', { accountId, channelId, nodeId: pick.nodeId });
    await this.call('send', { accountId, channelId, draft: { body: '', threadRootSeq: null, files: [pick.ref] } });
  }

  async freeBusy(accountId: string, channelId: string, from: number, to: number) {
    const raw = await this.call('free_busy', { accountId, channelId, from: isoMillis(from), to: isoMillis(to) });
    return entries(raw, 'people').map(A.freeBusy);
  }

  async scheduleMeeting(accountId: string, channelId: string, draft: { title: string; startsAt: number; endsAt: number; attendees: string[]; withMeet: boolean }) {
    await this.call('schedule_meeting', {
      accountId,
      channelId,
      draft: { ...draft, startsAt: isoMillis(draft.startsAt), endsAt: isoMillis(draft.endsAt) },
    });
  }

  async eventAnswer(accountId: string, ev: { uid: string | null; start: number; end: number }): Promise<string | null> {
    if (!ev.uid) return null;
    return (await this.call('event_answer', { accountId, uid: ev.uid, startsAt: isoMillis(ev.start), endsAt: isoMillis(ev.end) })) ?? null;
  }

  async answerEvent(accountId: string, ev: { uid: string | null; start: number; end: number }, answer: string) {
    if (!ev.uid) throw uiError('VALIDATION_ERROR', 'appointment without uid');
    await this.call('respond_to_event', { accountId, uid: ev.uid, startsAt: isoMillis(ev.start), endsAt: isoMillis(ev.end), answer });
  }

  // Sign-in.

  async locate(email: string): Promise<{ email: string; company: null }> {
    const mine = ++this.attempt;
    this.pump.start();
    const step = await this.call('begin_sign_in', { email });
    if (mine !== this.attempt) {
      if (step?.type !== 'failed' && typeof step?.signInId === 'string') {
        this.call('cancel_sign_in', { signInId: step.signInId }).catch(() => undefined);
      }
      throw uiError('CANCELLED', 'sign-in cancelled');
    }
    if (step?.type === 'failed' || typeof step?.signInId !== 'string') throw signInFailure(step);
    this.current = { id: step.signInId, email };
    this.steps.set(step.signInId, step);
    return { email, company: null };
  }

  signIn(typedEmail: string): Promise<PendingAccount> {
    const current = this.current;
    if (!current) return Promise.reject(uiError('VALIDATION_ERROR', 'no sign-in in progress'));
    const id = current.id;
    const settle = (step: Raw): PendingAccount => {
      if (step?.type !== 'confirm') throw signInFailure(step);
      const norm = (s: unknown) => (typeof s === 'string' ? s.trim().toLowerCase() : '');
      return {
        handoffId: id,
        email: typeof step.email === 'string' ? step.email : '',
        displayName: typeof step.displayName === 'string' ? step.displayName : '',
        company: { name: typeof step.companyName === 'string' ? step.companyName : '', color: A.DEFAULT_COLOR, logo: null },
        mismatch: norm(step.email) !== norm(typedEmail),
      };
    };
    const seen = this.steps.get(id);
    if (seen && (seen.type === 'confirm' || seen.type === 'failed')) {
      try {
        return Promise.resolve(settle(seen));
      } catch (e) {
        return Promise.reject(e);
      }
    }
    return new Promise((resolve, reject) => {
      this.waiters.set(id, (step) => {
        this.waiters.delete(id);
        try {
          resolve(settle(step));
        } catch (e) {
          reject(e);
        }
      });
    });
  }

  async signInWithCode(): Promise<{ userCode: string; verificationUrl: string }> {
    if (!this.current) throw uiError('VALIDATION_ERROR', 'no sign-in in progress');
    const step = await this.call('device_sign_in', { signInId: this.current.id });
    if (step?.type === 'failed') throw signInFailure(step);
    if (step?.type !== 'deviceCode') throw uiError('INTERNAL', 'unexpected step ' + String(step?.type));
    return { userCode: String(step.userCode ?? ''), verificationUrl: String(step.verificationUrl ?? '') };
  }

  async confirmAccount(handoffId: string): Promise<A.Account> {
    const id = await this.call('confirm_sign_in', { signInId: handoffId });
    const found = (await this.accounts()).find((a) => a.id === id);
    if (!found) throw uiError('NOT_FOUND', 'account not added');
    return found;
  }

  cancelSignIn(signInId?: string | null): void {
    this.attempt++;
    const id = signInId ?? this.current?.id;
    if (!id) return;
    if (this.current?.id === id) this.current = null;
    const waiter = this.waiters.get(id);
    if (waiter) waiter({ type: 'failed', signInId: id, reason: 'cancelled' });
    this.waiters.delete(id);
    this.steps.delete(id);
    this.call('cancel_sign_in', { signInId: id }).catch(() => undefined);
  }

  async signOut(accountId: string) {
    await this.call('sign_out', { accountId });
  }

  async devices(accountId: string) {
    const raw = await this.call('devices', { accountId });
    return entries(raw, 'devices').map(A.device);
  }

  async revokeDevice(accountId: string, deviceId: string) {
    await this.call('revoke_device', { accountId, deviceId });
  }

  // Preferences.

  async preferences(): Promise<A.UiPreferences> {
    const raw = await this.call('preferences');
    this.keptPreferences = raw;
    const stored = readStored(LOCALE_KEY);
    const locale = normalise(stored ?? globalThis.navigator?.language ?? 'en');
    const width = Number(readStored(SIDEBAR_WIDTH_KEY));
    const sidebarWidth = readStored(SIDEBAR_WIDTH_KEY) !== null && Number.isFinite(width) ? width : 264;
    return A.preferences(raw, locale, sidebarWidth);
  }

  async setPreferences(ui: A.UiPreferences): Promise<void> {
    writeStored(LOCALE_KEY, ui.locale);
    writeStored(SIDEBAR_WIDTH_KEY, String(ui.sidebarWidth));
    const keptServer: Raw[] = Array.isArray(this.keptPreferences?.server) ? this.keptPreferences.server : [];
    const next = A.corePreferences(ui, this.keptPreferences);
    this.keptPreferences = next;
    await this.call('set_preferences', { preferences: next });
    for (const n of ui.notifications) {
      const sp = keptServer.find((s) => s?.accountId === n.accountId);
      if (!sp) continue;
      const digestChanged = n.mailDigest !== null && n.mailDigest !== sp.mailDigest;
      const oldWords = Array.isArray(sp.keywords) ? sp.keywords.join('\n') : '';
      const wordsChanged = n.keywords !== null && n.keywords.join('\n') !== oldWords;
      if (!digestChanged && !wordsChanged) continue;
      const prefs = { ...sp, mailDigest: n.mailDigest ?? sp.mailDigest, keywords: n.keywords ?? sp.keywords };
      await this.call('set_server_prefs', { prefs });
      sp.mailDigest = prefs.mailDigest;
      sp.keywords = prefs.keywords;
    }
  }

  // Guest access: the two commands that take no args record or answer JSON text.

  async guestUiContext(consumeInvitation: boolean): Promise<Raw> {
    let text: unknown;
    try {
      text = await this.ipc.invoke('core_guest_ui_context', { consumeInvitation });
    } catch (error) {
      throw asUiError(error);
    }
    return parseAnswer(text);
  }

  async guestOperation(accountId: string | null, action: string, request: Raw): Promise<Raw> {
    if (action === 'copyAccessKey') {
      // A key that could not reach the clipboard was not copied: the panel must not say it was.
      if (!this.clipboard) throw uiError('INTERNAL', 'no clipboard');
      const text = await this.call('guest_operation', { accountId, action: 'accessKey', request: '{}' });
      const key = ACCESS_KEY_PREFIX + base64url(new TextEncoder().encode(String(text)));
      await this.clipboard.writeText(key);
      return null;
    }
    return parseAnswer(await this.call('guest_operation', { accountId, action, request: JSON.stringify(request ?? {}) }));
  }
}

/** A list answer, given bare or under one key of a record; anything else is empty. */
function entries(raw: Raw, key?: string): Raw[] {
  if (Array.isArray(raw)) return raw;
  const inner = key ? raw?.[key] : undefined;
  return Array.isArray(inner) ? inner : [];
}

function parseAnswer(text: unknown): Raw {
  if (typeof text !== 'string') return text;
  try {
    return JSON.parse(text);
  } catch {
    throw uiError('INTERNAL', 'unexpected answer');
  }
}

export { isUiError, type UiError };
