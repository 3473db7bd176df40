// AppState: the single reactive state of the UI and its navigation. It applies every UI event of
// the pump; stale answers are dropped by request counters and route checks after each await.

/* eslint-disable @typescript-eslint/no-explicit-any */
import { tick } from 'svelte';
import type * as A from './adapters';
import type { Anchor, CoreBridge } from './bridge';
import type { UiEvent } from './events';
import type { I18n } from './i18n/i18n.svelte';
import type { ShellPlatform } from './shell';
import { firstUnreadIndex } from './timeline';
import type { ToastStore } from './toasts.svelte';

export const CONTEXT_KEY = 'talvenor-app';
export const PAGE = 80;
export const MORE = 160;
export const TYPING_MS = 5000;

export type Route =
  | { kind: 'empty' }
  | { kind: 'channel'; accountId: string; channelId: string }
  | { kind: 'all' }
  | { kind: 'search'; accountId: string | null; query: string }
  | { kind: 'saved'; accountId: string }
  | { kind: 'scheduled'; accountId: string };

export type Overlay =
  | 'none'
  | 'preferences'
  | 'switcher'
  | 'new-conversation'
  | 'new-channel'
  | 'browse-channels'
  | 'add-account'
  | 'sign-in-again';

export type Call = Extract<UiEvent, { kind: 'call.incoming' }>['data'];

const COMMAND = /^\/([a-z0-9_-]{1,31})(?:\s+([\s\S]*))?$/;

export interface Transfer {
  done: number;
  total: number | null;
}

// Node ids are unique: a download is known by its node alone, an export by its kind.
const transferKey = (kind: string, nodeId: string | null) => kind + ':' + (nodeId ?? '');

/**
 * A list read for one account at a time whose items do not name it (the scheduled and saved
 * lists): only the latest request's answer is taken, and a failed read leaves the list only when
 * it is that account's, showing an empty one rather than another account's.
 */
class AccountListRead {
  private account: string | null = null;
  private request = 0;

  /** The list to show, or null to leave the shown one; `still` says the account is still shown. */
  async read<T>(accountId: string, load: () => Promise<T[]>, still: () => boolean): Promise<T[] | null> {
    const mine = ++this.request;
    const latest = () => mine === this.request && still();
    try {
      const items = await load();
      if (!latest()) return null;
      this.account = accountId;
      return items;
    } catch {
      if (!latest() || this.account === accountId) return null;
      this.account = accountId;
      return [];
    }
  }
}

export class AppState {
  ready = $state(false);
  accounts = $state<A.Account[]>([]);
  route = $state<Route>({ kind: 'empty' });
  accountId = $state<string | null>(null);
  // Views and message lists are only ever replaced, never changed in place: kept raw, rendering a
  // long history or a sidebar of thousands reads plain objects instead of a proxy per record.
  sidebars = $state.raw<Record<string, A.Sidebar>>({});
  channel = $state<A.Channel | null>(null);
  messages = $state.raw<A.Message[]>([]);
  hasBefore = $state(false);
  hasAfter = $state(false);
  historyTrimmed = $state(false);
  commandAnswer = $state<{ accountId: string; channelId: string; command: string; answer: ReturnType<typeof A.commandResult> } | null>(null);
  dividerSeq = $state<number | null>(null);
  scrollToEnd = $state(0);
  focusSeq = $state<number | null>(null);
  thread = $state.raw<{ root: A.Message; replies: A.Message[] } | null>(null);
  // Raw: a thread's answer is taken only while this is still the very record its opening set.
  threadChannel = $state.raw<{ accountId: string; channelId: string; name: string } | null>(null);
  all = $state<any[]>([]);
  saved = $state<any[]>([]);
  scheduled = $state<any[]>([]);
  holdRead = $state(false);
  typing = $state<Record<string, string[]>>({});
  overlay = $state<Overlay>('none');
  // The sidebar sections folded by the user, by section id, for the page's life: the list itself is
  // built again whenever the sidebar comes back, after the inbox (which has none) above all.
  collapsedSections = $state<Record<string, boolean>>({});
  againId = $state<string | null>(null);
  preferences = $state<A.UiPreferences | null>(null);
  editRequest = $state<string | null>(null);
  calls = $state<Call[]>([]);
  // Long transfers as the core reports them, until their command answers.
  transfers = $state<Record<string, Transfer>>({});
  guestInvitation = $state<any>(null);

  pendingThread: number | null = null;
  lastChannel = new Map<string, string>();
  loadingOlder = false;
  // The channel whose older page the core is still fetching: its timeline event continues the
  // paging where the reader is instead of reopening the channel at its newest messages.
  private olderAwaited: { accountId: string; channelId: string } | null = null;
  private olderArrived = false;
  channelRequest = 0;
  // Account lists taken from the core's events, counted.
  private accountLists = 0;
  // The scheduled list is the current account's, the saved list the saved route's account's.
  private scheduledRead = new AccountListRead();
  private savedRead = new AccountListRead();
  // What arrives for a channel while its window is being read: the window may have been read before
  // it, so it is laid over the answer in order instead of being lost.
  private opening: { request: number; accountId: string; channelId: string; arrivals: Arrival[] } | null = null;
  // The same for the window's later reads (the newer pages, the jumps): an answer read before a
  // message arrived would otherwise drop it, or bring back one deleted meanwhile.
  private reads = new Set<{ accountId: string; channelId: string; arrivals: Arrival[] }>();
  sidebarRequests = new Map<string, number>();
  private sidebarCounter = 0;
  // Accounts whose sidebar changed since it was last read. A burst of live messages brings one
  // change event each: they are read again once on the next animation frame, one read at a time
  // per account, instead of once per event.
  private sidebarDirty = new Set<string>();
  private sidebarReading = new Set<string>();
  private sidebarFrame: number | null = null;
  systemDark: MediaQueryList | null = null;
  typingTimers = new Map<string, ReturnType<typeof setTimeout>>();

  currentAccount = $derived(this.accounts.find((a) => a.id === this.accountId) ?? null);
  sidebar = $derived(this.accountId ? (this.sidebars[this.accountId] ?? null) : null);

  constructor(
    readonly bridge: CoreBridge,
    readonly shell: ShellPlatform,
    readonly i18n: I18n,
    readonly toasts: ToastStore,
    readonly inShell: () => boolean = () => true,
  ) {}

  private usable(a: A.Account | undefined): boolean {
    return !!a && (!a.guest || a.connection === 'connected');
  }

  isChannelRoute(accountId: string, channelId: string): boolean {
    const r = this.route;
    return r.kind === 'channel' && r.accountId === accountId && r.channelId === channelId;
  }

  channelOrder(unreadOnly = false): A.SidebarItem[] {
    const items = (this.sidebar?.sections ?? []).filter((s) => s.kind !== 'unread').flatMap((s) => s.items);
    return unreadOnly ? items.filter((i) => i.unread || i.mentions > 0) : items;
  }

  async start(): Promise<void> {
    this.bridge.subscribe((e) => this.apply(e));
    await this.shell.listen({
      reply: (p) => void this.bridge.send(p.accountId, p.channelId, p.text, p.threadRootSeq ?? null).catch(() => undefined),
      open: (p) => void this.openChannel(p.accountId, p.channelId, p.seq ?? null),
      preferences: () => (this.overlay = 'preferences'),
      shown: () => requestAnimationFrame(() => void this.shell.markFrame().catch(() => undefined)),
      guestInvitation: () => void this.openGuestInvitation(),
    });
    // A list the core pushed after this one was read (a connection coming up while the
    // preferences and the language load) is newer: it stays.
    let listsAtRead = 0;
    const read = this.bridge.accounts().then((list) => {
      listsAtRead = this.accountLists;
      return list;
    });
    const [accounts, preferences] = await Promise.all([read, this.bridge.preferences()]);
    this.preferences = preferences;
    await this.i18n.set(preferences.locale);
    await this.i18n.ready();
    this.shell.setLocale(this.i18n.locale).catch(() => undefined);
    this.applyAppearance();
    if (this.accountLists === listsAtRead) this.accounts = accounts;
    const shown = this.accounts;
    await Promise.all(shown.map((a) => this.refreshSidebar(a.id)));
    if (shown.length) await this.openAccount(shown[0].id);
    this.ready = true;
    void this.openGuestInvitation();
    this.updateBadge();
  }

  applyAppearance(): void {
    const p = this.preferences;
    if (!p || typeof document === 'undefined') return;
    if (!this.systemDark && typeof matchMedia === 'function') {
      this.systemDark = matchMedia('(prefers-color-scheme: dark)');
      this.systemDark.addEventListener?.('change', () => this.applyAppearance());
    }
    const root = document.documentElement;
    const dark = p.theme === 'dark' || (p.theme === 'system' && !!this.systemDark?.matches);
    root.dataset.theme = dark ? 'dark' : 'light';
    root.dataset.density = p.density;
    root.dataset.os = this.shell.os();
    root.style.setProperty('--talvenor-sidebar-width', `${p.sidebarWidth}px`);
  }

  async savePreferences(next: A.UiPreferences): Promise<void> {
    const loginChanged = this.preferences?.launchAtLogin !== next.launchAtLogin;
    this.preferences = next;
    await this.i18n.set(next.locale);
    this.shell.setLocale(this.i18n.locale).catch(() => undefined);
    this.applyAppearance();
    await this.bridge.setPreferences(next);
    if (loginChanged) await this.shell.setLaunchAtLogin(next.launchAtLogin);
  }

  async setDnd(accountId: string, until: number | null): Promise<void> {
    await this.bridge.setDnd(accountId, until);
    const p = this.preferences;
    if (p) {
      this.preferences = {
        ...p,
        notifications: p.notifications.map((n) => (n.accountId === accountId ? { ...n, dndUntil: until } : n)),
      };
    }
  }

  async refreshSidebar(accountId: string): Promise<void> {
    const mine = ++this.sidebarCounter;
    this.sidebarRequests.set(accountId, mine);
    const latest = () => this.sidebarRequests.get(accountId) === mine;
    try {
      const view = await this.bridge.sidebar(accountId);
      const account = this.accounts.find((a) => a.id === accountId);
      if (latest() && account && this.usable(account)) this.sidebars = { ...this.sidebars, [accountId]: view };
    } catch {
      if (latest() && this.accounts.find((a) => a.id === accountId)?.guest) this.dropSidebar(accountId);
    } finally {
      if (latest()) this.sidebarRequests.delete(accountId);
    }
  }

  sidebarChanged(accountId: string): void {
    this.sidebarDirty.add(accountId);
    this.sidebarFrame ??= requestAnimationFrame(() => this.rereadSidebars());
  }

  private rereadSidebars(): void {
    this.sidebarFrame = null;
    for (const id of [...this.sidebarDirty]) {
      if (this.sidebarReading.has(id)) continue;
      this.sidebarDirty.delete(id);
      this.sidebarReading.add(id);
      void this.refreshSidebar(id).finally(() => {
        this.sidebarReading.delete(id);
        if (this.sidebarDirty.has(id)) this.sidebarFrame ??= requestAnimationFrame(() => this.rereadSidebars());
      });
    }
  }

  private dropSidebar(accountId: string) {
    const { [accountId]: _gone, ...rest } = this.sidebars;
    this.sidebars = rest;
  }

  async openAccount(accountId: string): Promise<void> {
    this.accountId = accountId;
    const last = this.lastChannel.get(accountId);
    const first = this.sidebars[accountId]?.sections.find((s) => s.kind === 'channels')?.items[0];
    // The channel is asked for before the core is told: the core answers in order, and the
    // activation answers with the whole sidebar, which the page has and does not read.
    const opening = last ? this.openChannel(accountId, last) : first ? this.openChannel(accountId, first.id) : null;
    this.bridge.activate(accountId).catch(() => undefined);
    void this.refreshScheduled(accountId);
    if (opening) await opening;
    else this.route = { kind: 'empty' };
  }

  async openAccountByIndex(index: number): Promise<void> {
    const a = this.accounts[index];
    if (a) await this.openAccount(a.id);
  }

  async openChannel(accountId: string, channelId: string, seq: number | null = null): Promise<void> {
    const mine = ++this.channelRequest;
    const account = this.accounts.find((a) => a.id === accountId);
    if (!account) {
      this.toasts.info(this.i18n.t('guests.ended'));
      return;
    }
    // A conversation of another account makes that account current, with its own scheduled list.
    const switched = this.accountId !== accountId;
    this.accountId = accountId;
    if (switched) void this.refreshScheduled(accountId);
    this.lastChannel.set(accountId, channelId);
    // The conversation shown stays until the new one's window is in: emptying it first would take
    // the whole view down and build it again on every switch. Back from the inbox to the
    // conversation kept behind it, that one is shown again. Coming from any other screen, the view
    // is built anew either way: it is built once, from the fresh window, instead of from the last
    // one and then again.
    const kept = this.keeps(accountId, channelId);
    if (this.route.kind !== 'channel' && !kept) {
      this.channel = null;
      this.messages = [];
    }
    this.route = { kind: 'channel', accountId, channelId };
    this.olderAwaited = null;
    this.olderArrived = false;
    this.opening = { request: mine, accountId, channelId, arrivals: [] };
    if (account.guest || (this.threadChannel && (this.threadChannel.accountId !== accountId || this.threadChannel.channelId !== channelId))) {
      this.closeThread();
    }
    this.holdRead = false;
    const current = () => mine === this.channelRequest && this.isChannelRoute(accountId, channelId);
    try {
      // The kept conversation is on screen at once; its fresh window is asked for once the frame
      // showing it is out, so that its answers are not read while that frame is due.
      if (kept) await new Promise<void>((done) => afterPaint(done));
      if (!current()) return;
      const [ch, win] = await Promise.all([
        this.bridge.channel(accountId, channelId),
        this.bridge.messagesWindow(accountId, channelId, seq === null ? { type: 'latest' } : { type: 'around', seq }, PAGE),
      ]);
      if (!current()) return;
      this.channel = ch;
      this.takeWindow(win);
      if (this.opening?.request === mine) {
        this.messages = withArrivals(this.messages, this.opening.arrivals, this.hasAfter, this.hasBefore);
        this.opening = null;
      }
      const readPos = win.lastReadSeq ?? ch.lastReadSeq;
      const newest = [...win.messages].reverse().find((m) => m.seq !== null)?.seq ?? ch.lastSeq;
      this.dividerSeq = readPos < Math.max(newest, ch.lastSeq) ? readPos : null;
      this.focusSeq = seq;
      if (seq === null) this.scrollToEnd++;
    } catch {
      if (!current()) return;
      this.opening = null;
      this.channel = null;
      this.messages = [];
      this.closeThread();
      if (this.commandAnswer?.channelId === channelId) this.commandAnswer = null;
      this.lastChannel.delete(accountId);
      this.route = { kind: 'empty' };
      const key = account.guest ? (account.connection === 'connected' ? 'guests.ended' : 'guests.offline') : 'errors.generic';
      this.toasts.info(this.i18n.t(key));
    }
  }

  /** A window of the open channel, with what arrived for it while it was read. */
  private async readWindow(accountId: string, channelId: string, anchor: Anchor, limit: number) {
    const read = { accountId, channelId, arrivals: [] as Arrival[] };
    this.reads.add(read);
    try {
      const win = await this.bridge.messagesWindow(accountId, channelId, anchor, limit);
      return { win, arrivals: read.arrivals };
    } finally {
      this.reads.delete(read);
    }
  }

  private takeWindow(win: A.MessageWindow) {
    this.messages = win.messages;
    this.hasBefore = win.hasBefore;
    this.hasAfter = win.hasAfter;
    this.historyTrimmed = win.trimmed;
  }

  async openAll(): Promise<void> {
    this.route = { kind: 'all' };
    try {
      this.all = await this.bridge.everything();
    } catch {
      // The old list stays.
    }
  }

  async openScheduled(accountId: string): Promise<void> {
    this.route = { kind: 'scheduled', accountId };
    await this.refreshScheduled(accountId);
  }

  async refreshScheduled(accountId: string): Promise<void> {
    if (accountId !== this.accountId || !this.bridge.features.messageActions) return;
    const next = await this.scheduledRead.read(accountId, () => this.bridge.scheduled(accountId), () => accountId === this.accountId);
    if (next) this.scheduled = next;
  }

  async openSaved(accountId: string): Promise<void> {
    this.route = { kind: 'saved', accountId };
    const next = await this.savedRead.read(accountId, () => this.bridge.saved(accountId), () => this.route.kind === 'saved' && this.route.accountId === accountId);
    if (next) this.saved = next;
  }

  openSearch(query = ''): void {
    this.route = { kind: 'search', accountId: null, query };
  }

  async openUrl(url: string): Promise<void> {
    const match = await this.bridge.resolveLink(url).catch(() => null);
    if (match) await this.openChannel(match.accountId, match.channelId, match.seq);
    else await this.shell.openExternal(url).catch(() => undefined);
  }

  signInAgain(accountId: string): void {
    this.againId = accountId;
    this.overlay = 'sign-in-again';
  }

  async leftChannel(accountId: string, channelId: string): Promise<void> {
    await this.refreshSidebar(accountId);
    if (!this.isChannelRoute(accountId, channelId)) return;
    const other = this.channelOrder().find((i) => i.id !== channelId);
    if (other) await this.openChannel(accountId, other.id);
    else await this.openAll();
  }

  async stepChannel(direction: 1 | -1, unreadOnly = false): Promise<void> {
    const accountId = this.accountId;
    if (!accountId) return;
    const all = this.channelOrder();
    if (!all.length) return;
    const openId = this.route.kind === 'channel' ? this.route.channelId : null;
    const at = all.findIndex((i) => i.id === openId);
    for (let n = 1; n <= all.length; n++) {
      const index = (((at === -1 && direction === -1 ? 0 : at) + direction * n) % all.length + all.length) % all.length;
      const item = all[index];
      if (!unreadOnly || item.unread || item.mentions > 0) {
        if (item.id !== openId || n === all.length) await this.openChannel(accountId, item.id);
        return;
      }
    }
  }

  async loadOlder(): Promise<void> {
    const ch = this.channel;
    const first = this.messages.find((m) => m.seq !== null);
    if (!ch || this.opening || !this.hasBefore || this.loadingOlder || !first || first.seq === null) return;
    const mine = this.channelRequest;
    this.loadingOlder = true;
    try {
      const win = await this.bridge.messagesWindow(ch.accountId, ch.id, { type: 'before', seq: first.seq }, MORE);
      const arrived = this.olderArrived;
      this.olderArrived = false;
      // The page goes in front of the window it was asked for only: a jump meanwhile replaced it.
      if (mine === this.channelRequest && this.isChannelRoute(ch.accountId, ch.id) && this.messages.find((m) => m.seq !== null)?.seq === first.seq) {
        this.messages = [...win.messages, ...this.messages];
        this.hasBefore = win.hasBefore;
        this.historyTrimmed = win.trimmed;
        this.olderAwaited = win.loading && !arrived ? { accountId: ch.accountId, channelId: ch.id } : null;
        // The page being fetched was stored while this answer travelled: it is read now.
        if (win.loading && arrived) queueMicrotask(() => void this.loadOlder());
      }
    } catch {
      // Paging is tried again at the next scroll.
    } finally {
      this.loadingOlder = false;
    }
  }

  async loadNewer(): Promise<void> {
    const ch = this.channel;
    const last = [...this.messages].reverse().find((m) => m.seq !== null);
    if (!ch || this.opening || !this.hasAfter || !last || last.seq === null) return;
    const mine = this.channelRequest;
    try {
      const { win, arrivals } = await this.readWindow(ch.accountId, ch.id, { type: 'after', seq: last.seq }, MORE);
      // The page continues the window only where it was asked: scroll events ask for it again while
      // it travels, and a jump meanwhile replaces the window.
      const end = [...this.messages].reverse().find((m) => m.seq !== null);
      if (mine === this.channelRequest && this.isChannelRoute(ch.accountId, ch.id) && end?.seq === last.seq) {
        this.messages = withArrivals([...this.messages, ...win.messages], arrivals, win.hasAfter, this.hasBefore);
        this.hasAfter = win.hasAfter;
      }
    } catch {
      // Paging is tried again at the next scroll.
    }
  }

  async jumpToLatest(): Promise<void> {
    const ch = this.channel;
    if (ch && this.hasAfter) {
      try {
        const { win, arrivals } = await this.readWindow(ch.accountId, ch.id, { type: 'latest' }, PAGE);
        if (this.isChannelRoute(ch.accountId, ch.id)) {
          this.takeWindow(win);
          this.hasAfter = false;
          this.messages = withArrivals(this.messages, arrivals, false, this.hasBefore);
        }
      } catch {
        return;
      }
    }
    this.focusSeq = null;
    this.scrollToEnd++;
  }

  async jumpToUnread(): Promise<void> {
    const ch = this.channel;
    const divider = this.dividerSeq;
    if (!ch || divider === null) return;
    // The first message after the read position, which a thread reply or another event may hold.
    let unread = firstUnreadIndex(this.messages, divider);
    if (unread < 0) {
      try {
        const { win, arrivals } = await this.readWindow(ch.accountId, ch.id, { type: 'around', seq: divider + 1 }, PAGE);
        if (!this.isChannelRoute(ch.accountId, ch.id)) return;
        this.takeWindow(win);
        this.messages = withArrivals(this.messages, arrivals, this.hasAfter, this.hasBefore);
      } catch {
        return;
      }
      unread = this.messages.findIndex((m) => m.seq !== null && m.seq > divider);
      if (unread < 0) return;
    }
    const target = this.messages[unread].seq;
    if (this.focusSeq === target) {
      // Asked again once the reader scrolled away from it: the timeline brings a message into view
      // when the one asked for changes.
      this.focusSeq = null;
      await tick();
      if (!this.isChannelRoute(ch.accountId, ch.id)) return;
    }
    this.focusSeq = target;
  }

  /** The conversation the inbox keeps out of sight: the last one shown before it. */
  get keptChannel(): A.Channel | null {
    return this.route.kind === 'all' ? this.channel : null;
  }

  /** Whether the conversation kept behind the inbox is this channel's. */
  keeps(accountId: string, channelId: string): boolean {
    const kept = this.keptChannel;
    return kept?.accountId === accountId && kept.id === channelId;
  }

  async markRead(): Promise<void> {
    const ch = this.channel;
    // Only what is on screen is read: behind the inbox the last conversation is kept, not shown.
    if (this.holdRead || !ch || !this.isChannelRoute(ch.accountId, ch.id)) return;
    const lastSeq = [...this.messages].reverse().find((m) => m.seq !== null)?.seq ?? 0;
    const seq = this.hasAfter ? lastSeq : Math.max(lastSeq, ch.readThroughSeq ?? ch.lastSeq);
    if (seq > 0) await this.bridge.markRead(ch.accountId, ch.id, seq).catch(() => undefined);
  }

  async markUnread(message: A.Message): Promise<void> {
    const ch = this.channel;
    if (!ch || message.seq === null) return;
    const mine = this.channelRequest;
    await this.bridge.markUnread(ch.accountId, ch.id, message.seq);
    // Another conversation opened meanwhile keeps its own divider and goes on marking read.
    if (mine === this.channelRequest && this.isChannelRoute(ch.accountId, ch.id)) {
      this.holdRead = true;
      this.dividerSeq = message.seq - 1;
    }
    this.toasts.info(this.i18n.t('message.markedUnread'));
  }

  /**
   * Runs a slash command. The text is never sent as a message; the answer says whether the app
   * took it, so that a text it did not take (an unknown command, commands that could not be read,
   * an app that did not answer) goes back to where it was typed.
   */
  async command(accountId: string, channelId: string, text: string, threadRootSeq: number | null): Promise<boolean> {
    const trimmed = text.trim();
    const match = COMMAND.exec(trimmed);
    if (!match) {
      const word = (trimmed.split(/\s+/)[0] || '/').slice(0, 32);
      this.toasts.error(this.i18n.t('command.unknown', { command: word }));
      return false;
    }
    const name = '/' + match[1];
    let list: Awaited<ReturnType<CoreBridge['commands']>>;
    try {
      list = await this.bridge.commands(accountId, channelId);
    } catch {
      this.toasts.error(this.i18n.t('command.unavailable'));
      return false;
    }
    const known = list.find((c) => c.command === name || c.command === match[1]);
    if (!known) {
      this.toasts.error(this.i18n.t('command.unknown', { command: name }));
      return false;
    }
    try {
      const answer = await this.bridge.runCommand(accountId, channelId, String(known.command), match[2] ?? '', threadRootSeq);
      const empty = !(answer.blocks.length || answer.cards.length);
      this.commandAnswer = answer.inChannel || empty ? null : { accountId, channelId, command: name, answer };
      return true;
    } catch {
      this.toasts.error(this.i18n.t('command.failed'));
      return false;
    }
  }

  /**
   * True once the core has the message or an app command took the text; false when it was refused
   * here. A failure of the core to take an immediate message is not shown; one of a scheduled
   * message is thrown, for the caller to say that nothing was planned.
   */
  async send(text: string, threadRootSeq: number | null = null, sendAt: number | null = null): Promise<boolean> {
    const inThread = threadRootSeq !== null && this.threadChannel !== null;
    const place = inThread ? this.threadChannel : this.channel ? { accountId: this.channel.accountId, channelId: this.channel.id } : null;
    if (/^\s*\//.test(text)) {
      if (sendAt !== null) {
        this.toasts.error(this.i18n.t('command.noSchedule'));
        return false;
      }
      if (place) return this.command(place.accountId, place.channelId, text, inThread ? threadRootSeq : null);
    }
    const handOver = async (accountId: string, channelId: string, root: number | null) => {
      try {
        await this.bridge.send(accountId, channelId, text, root, sendAt);
        return true;
      } catch (e) {
        if (sendAt !== null) throw e;
        return false;
      }
    };
    if (inThread && this.threadChannel) return handOver(this.threadChannel.accountId, this.threadChannel.channelId, threadRootSeq);
    const ch = this.channel;
    if (!ch) return false;
    if (sendAt === null) {
      if (this.hasAfter) await this.jumpToLatest();
      this.dividerSeq = null;
      this.holdRead = false;
    }
    return handOver(ch.accountId, ch.id, null);
  }

  lastOwnMessage(): A.Message | null {
    return [...this.messages].reverse().find((m) => m.own && !m.deleted && m.state === 'sent') ?? null;
  }

  async openThread(message: A.Message): Promise<void> {
    const ch = this.channel;
    if (!ch || message.seq === null) return;
    const place = { accountId: ch.accountId, channelId: ch.id, name: ch.name };
    this.threadChannel = place;
    this.thread = null;
    this.pendingThread = message.seq;
    try {
      const t = await this.bridge.thread(ch.accountId, ch.id, message.seq);
      if (this.threadChannel !== place) return;
      this.thread = t;
      this.pendingThread = null;
      void this.readThread();
    } catch {
      // A later thread event loads it.
    }
  }

  async readThread(): Promise<void> {
    const t = this.thread;
    const place = this.threadChannel;
    if (!t || !place || t.root.seq === null) return;
    // Only what is on screen is read: the thread stays open behind the inbox and the other views.
    if (!this.isChannelRoute(place.accountId, place.channelId)) return;
    const last = [...t.replies].reverse().find((r) => r.seq !== null);
    if (!last || last.seq === null) return;
    if (t.root.thread && !t.root.thread.unread) return;
    await this.bridge.markThreadRead(place.accountId, place.channelId, t.root.seq, last.seq).catch(() => undefined);
  }

  async openThreadAt(accountId: string, channelId: string, rootSeq: number): Promise<void> {
    await this.openChannel(accountId, channelId, rootSeq);
    if (!this.isChannelRoute(accountId, channelId)) return;
    const root = this.messages.find((m) => m.seq === rootSeq);
    if (root) await this.openThread(root);
  }

  closeThread(): void {
    this.thread = null;
    this.threadChannel = null;
    this.pendingThread = null;
  }

  updateBadge(): void {
    const sum = this.accounts.reduce((n, a) => n + a.mentions, 0);
    this.shell.setBadge(sum).catch(() => undefined);
  }

  typingFor(accountId: string, channelId: string): string[] {
    return this.typing[`${accountId}/${channelId}`] ?? [];
  }

  async answerCall(call: Call): Promise<void> {
    this.calls = this.calls.filter((c) => c.callId !== call.callId);
    await this.bridge.answerCall(call.accountId, call.channelId, call.callId);
    await this.shell.openExternal(call.url);
  }

  async declineCall(call: Call, reply: string | null): Promise<void> {
    this.calls = this.calls.filter((c) => c.callId !== call.callId);
    await this.bridge.declineCall(call.accountId, call.channelId, call.callId, reply);
  }

  readonly guestOperation = (accountId: string | null, action: string, request: unknown) => this.bridge.guestOperation(accountId, action, request);

  // A guest sign-in or acceptance answers a channel, maybe of an account the list does not hold yet.
  async openAccepted(accountId: string, channelId: string): Promise<void> {
    this.guestInvitation = null;
    this.overlay = 'none';
    if (!this.accounts.some((a) => a.id === accountId)) {
      try {
        this.accounts = await this.bridge.accounts();
      } catch {
        this.toasts.error(this.i18n.t('errors.generic'));
        return;
      }
      await this.refreshSidebar(accountId);
    }
    await this.openChannel(accountId, channelId);
  }

  async openGuestInvitation(): Promise<void> {
    if (!this.inShell()) return;
    try {
      const context = await this.bridge.guestUiContext(true);
      if (context?.invitation) this.guestInvitation = context;
    } catch {
      this.toasts.error(this.i18n.t('errors.generic'));
    }
  }

  private onMessage(accountId: string, m: A.Message, isNew: boolean): void {
    const place = this.threadChannel;
    const inOpenThread = place && place.accountId === accountId && place.channelId === m.channelId;
    if (m.threadRoot !== null) {
      const t = this.thread;
      if (t && inOpenThread && t.root.seq === m.threadRoot) {
        const at = t.replies.findIndex((r) => r.id === m.id);
        const replies = at >= 0 ? t.replies.map((r, i) => (i === at ? m : r)) : [...t.replies, m];
        this.thread = { ...t, replies };
        if (isNew && !m.own) void this.readThread();
      }
      return;
    }
    // Another account of the same company sees the same message under the same key, with its own
    // authorship and rights: only the thread's own account and channel replace its root.
    if (this.thread && inOpenThread && this.thread.root.id === m.id) this.thread = { ...this.thread, root: { ...m, showHeader: true } };
    const ch = this.channel;
    if (this.holdArrival(accountId, m.channelId, { message: m, isNew })) return;
    if (ch && ch.accountId === accountId && ch.id === m.channelId) {
      const at = this.messages.findIndex((x) => x.id === m.id);
      if (at >= 0) this.messages = this.messages.map((x, i) => (i === at ? m : x));
      else if (isNew && !this.hasAfter) {
        let newest: number | null = null;
        for (let i = this.messages.length - 1; i >= 0 && newest === null; i--) newest = this.messages[i].seq;
        if (m.seq === null || newest === null || m.seq > newest) {
          this.messages = [...this.messages, m];
          if (m.own) this.scrollToEnd++;
        } else {
          // History the core fetched comes as new messages too: it goes in by seq, never at the end.
          this.messages = withNew(this.messages, m, this.hasBefore);
        }
      }
    }
  }

  /**
   * Keeps what arrives for a channel for each read of its window under way, to be laid over the
   * answer; true when the channel is being opened, whose window then takes it in place of the one
   * shown.
   */
  private holdArrival(accountId: string, channelId: string, arrival: Arrival): boolean {
    for (const r of this.reads) if (r.accountId === accountId && r.channelId === channelId) r.arrivals.push(arrival);
    const waiting = this.awaitingWindow(accountId, channelId);
    waiting?.push(arrival);
    return waiting !== null;
  }

  private awaitingWindow(accountId: string, channelId: string): Arrival[] | null {
    const o = this.opening;
    return o && o.request === this.channelRequest && o.accountId === accountId && o.channelId === channelId ? o.arrivals : null;
  }

  apply(e: UiEvent): void {
    switch (e.kind) {
      case 'accounts':
        this.applyAccounts(e.data.accounts);
        break;
      case 'sidebar':
        this.sidebarChanged(e.data.accountId);
        break;
      case 'channel': {
        const { accountId, channelId } = e.data;
        if (!this.isChannelRoute(accountId, channelId)) break;
        const mine = this.channelRequest;
        this.bridge.channel(accountId, channelId).then(
          (ch) => {
            // Only the shown record of this conversation is replaced: while it is being opened,
            // the one before stays on screen with its messages until the new window is in.
            const shown = this.channel;
            if (mine === this.channelRequest && shown?.accountId === accountId && shown.id === channelId) this.channel = ch;
          },
          () => {
            // Reopened only where the reader still is: meanwhile they may have gone to the inbox,
            // search or a list, which open no channel.
            if (mine === this.channelRequest && this.isChannelRoute(accountId, channelId)) void this.openChannel(accountId, channelId);
          },
        );
        break;
      }
      case 'message.new':
      case 'message.update':
        this.onMessage(e.data.accountId, e.data.message, e.kind === 'message.new');
        break;
      case 'message.delete': {
        if (this.isChannelRoute(e.data.accountId, e.data.channelId)) this.messages = this.messages.filter((m) => m.id !== e.data.id);
        // A reply discarded from the open thread leaves it too.
        const place = this.threadChannel;
        const t = this.thread;
        if (t && place && place.accountId === e.data.accountId && place.channelId === e.data.channelId && t.replies.some((r) => r.id === e.data.id)) {
          this.thread = { ...t, replies: t.replies.filter((r) => r.id !== e.data.id) };
        }
        this.holdArrival(e.data.accountId, e.data.channelId, { deleted: e.data.id });
        break;
      }
      case 'typing': {
        const key = `${e.data.accountId}/${e.data.channelId}`;
        this.typing = { ...this.typing, [key]: e.data.names };
        const old = this.typingTimers.get(key);
        if (old !== undefined) clearTimeout(old);
        this.typingTimers.set(
          key,
          setTimeout(() => {
            this.typingTimers.delete(key);
            this.typing = { ...this.typing, [key]: [] };
          }, TYPING_MS),
        );
        break;
      }
      case 'timeline': {
        if (!this.isChannelRoute(e.data.accountId, e.data.channelId)) break;
        const awaited = this.olderAwaited;
        if (awaited && awaited.accountId === e.data.accountId && awaited.channelId === e.data.channelId && this.channel?.id === awaited.channelId) {
          this.olderAwaited = null;
          void this.loadOlder();
        } else if (this.loadingOlder && this.channel?.id === e.data.channelId) {
          // The older page asked for may be the one that just arrived, before its answer came.
          this.olderArrived = true;
        } else {
          void this.openChannel(e.data.accountId, e.data.channelId);
        }
        break;
      }
      case 'thread': {
        const place = this.threadChannel;
        const root = this.thread?.root.seq ?? this.pendingThread;
        if (!place || place.accountId !== e.data.accountId || place.channelId !== e.data.channelId || root !== e.data.rootSeq) break;
        this.bridge.thread(place.accountId, place.channelId, e.data.rootSeq).then(
          (t) => {
            if (this.threadChannel !== place) return;
            this.thread = t;
            this.pendingThread = null;
            void this.readThread();
          },
          () => undefined,
        );
        break;
      }
      case 'notify':
        this.shell.notify(e.data).catch(() => undefined);
        break;
      case 'scheduled':
        void this.refreshScheduled(e.data.accountId);
        break;
      case 'saved':
        void this.refreshSidebar(e.data.accountId);
        if (this.route.kind === 'saved' && this.route.accountId === e.data.accountId) void this.openSaved(e.data.accountId);
        break;
      case 'images':
        void this.reloadImages(e.data.accountId);
        break;
      case 'call.incoming':
        if (!this.calls.some((c) => c.callId === e.data.callId)) this.calls = [...this.calls, e.data];
        break;
      case 'call.ended':
        this.callEnded(e.data);
        break;
      case 'transfer': {
        const d = e.data;
        this.transfers = { ...this.transfers, [transferKey(d.transfer, d.nodeId)]: { done: d.done, total: d.total } };
        break;
      }
      case 'all':
        if (this.route.kind === 'all') void this.openAll();
        break;
    }
  }

  private applyAccounts(list: A.Account[]): void {
    this.accountLists++;
    this.accounts = list;
    const usable = new Set(list.filter((a) => this.usable(a)).map((a) => a.id));
    this.all = this.all.filter((i) => usable.has(i.accountId));
    if (this.route.kind === 'saved' && !usable.has(this.route.accountId)) this.saved = [];
    // The conversation shown, or kept behind the inbox, goes with its account.
    const shownAccount = this.route.kind === 'channel' ? this.route.accountId : this.keptChannel?.accountId;
    if (shownAccount !== undefined && !usable.has(shownAccount)) {
      this.channelRequest++;
      this.channel = null;
      this.messages = [];
      this.closeThread();
      this.commandAnswer = null;
    }
    for (const id of [...this.sidebarRequests.keys()]) if (!usable.has(id)) this.sidebarRequests.delete(id);
    for (const id of Object.keys(this.sidebars)) if (!usable.has(id)) this.dropSidebar(id);
    if (this.commandAnswer && !usable.has(this.commandAnswer.accountId)) this.commandAnswer = null;
    for (const id of usable) if (!this.sidebars[id] && !this.sidebarRequests.has(id)) void this.refreshSidebar(id);
    if (this.accountId && !list.some((a) => a.id === this.accountId)) {
      if (list.length) void this.openAccount(list[0].id);
      else {
        this.accountId = null;
        this.route = { kind: 'empty' };
      }
    }
    this.updateBadge();
  }

  private async reloadImages(accountId: string): Promise<void> {
    try {
      this.applyAccounts(await this.bridge.accounts());
    } catch {
      // The old list stays.
    }
    void this.refreshSidebar(accountId);
    const ch = this.channel;
    if (!ch || ch.accountId !== accountId || this.hasAfter || this.route.kind !== 'channel') return;
    try {
      const { win, arrivals } = await this.readWindow(accountId, ch.id, { type: 'latest' }, Math.max(PAGE, this.messages.length));
      if (!this.isChannelRoute(accountId, ch.id)) return;
      // The same messages with their new pictures: no request to show a message again, so the
      // reader stays where they scrolled since the last one.
      this.focusSeq = null;
      this.messages = withArrivals(win.messages, arrivals, false, win.hasBefore);
      this.hasBefore = win.hasBefore;
      this.historyTrimmed = win.trimmed;
    } catch {
      // The window stays as it was.
    }
  }

  /** How far the download of a Drive node (or an export, without one) is, while it runs. */
  transferOf(kind: 'upload' | 'download' | 'export', nodeId: string | null = null): Transfer | null {
    return this.transfers[transferKey(kind, nodeId)] ?? null;
  }

  endTransfer(kind: 'upload' | 'download' | 'export', nodeId: string | null = null): void {
    const key = transferKey(kind, nodeId);
    if (!(key in this.transfers)) return;
    const rest = { ...this.transfers };
    delete rest[key];
    this.transfers = rest;
  }

  private callEnded(d: Extract<UiEvent, { kind: 'call.ended' }>['data']): void {
    const listed = this.calls.find((c) => c.callId === d.callId);
    if (listed) {
      this.calls = this.calls.filter((c) => c.callId !== d.callId);
      if (d.end === 'missed') this.toasts.info(this.i18n.t('calls.missed', { name: listed.from }));
      return;
    }
    const name = d.by ?? '';
    if (d.end === 'declined') {
      this.toasts.info(d.reply ? this.i18n.t('calls.declinedReply', { name, reply: d.reply }) : this.i18n.t('calls.declined', { name }));
    } else if (d.end === 'missed') this.toasts.info(this.i18n.t('calls.noAnswer'));
    else if (d.end === 'failed') this.toasts.error(this.i18n.t('calls.failed'));
  }
}

type Arrival = { message: A.Message; isNew: boolean } | { deleted: string };

/** Runs `fn` once the next frame is painted: after its animation frame, as a task of its own. A
 *  hidden page paints no frames: there it runs after a tenth of a second. */
export function afterPaint(fn: () => void): void {
  let ran = false;
  const run = () => {
    if (ran) return;
    ran = true;
    fn();
  };
  requestAnimationFrame(() => setTimeout(run, 0));
  setTimeout(run, 100);
}

/** A channel's window with what arrived while it was read laid over it, in order: a message already
 *  there is replaced by key, a new one goes in by seq (see withNew) unless newer pages are still to
 *  come, and a deletion removes it. */
export function withArrivals(messages: A.Message[], arrivals: Arrival[], hasAfter: boolean, hasBefore: boolean): A.Message[] {
  let out = messages;
  for (const a of arrivals) {
    if ('deleted' in a) {
      out = out.filter((m) => m.id !== a.deleted);
      continue;
    }
    const m = a.message;
    const at = out.findIndex((x) => x.id === m.id);
    if (at >= 0) out = out.map((x, i) => (i === at ? m : x));
    else if (a.isNew && !hasAfter) out = withNew(out, m, hasBefore);
  }
  return out;
}

/** The messages with a new one put in by seq (a pending one last). One older than every loaded
 *  message while older pages exist is left to its page: in front it would hide the gap between. */
function withNew(messages: A.Message[], m: A.Message, hasBefore: boolean): A.Message[] {
  const seq = m.seq;
  if (seq !== null && hasBefore) {
    const first = messages.find((x) => x.seq !== null);
    if (first && first.seq !== null && seq < first.seq) return messages;
  }
  const before = seq === null ? -1 : messages.findIndex((x) => x.seq === null || x.seq > seq);
  return before < 0 ? [...messages, m] : [...messages.slice(0, before), m, ...messages.slice(before)];
}
