// The event pump: one listener on the core's event stream for the page's life. It keeps the
// sign-in steps and the message cache current, turns each core event into UI events and hands
// them to every subscriber in order. Unknown or malformed events are dropped.

/* eslint-disable @typescript-eslint/no-explicit-any */
import * as A from './adapters';
import type * as core from './generated/core';
import type { EventClient } from './ipc';
import type { CoreBridge } from './bridge';

type Raw = any;

export type UiEvent =
  | { kind: 'accounts'; data: { accounts: A.Account[] } }
  | { kind: 'sidebar' | 'scheduled' | 'saved' | 'images'; data: { accountId: string } }
  | { kind: 'channel' | 'timeline'; data: { accountId: string; channelId: string } }
  | { kind: 'message.new' | 'message.update'; data: { accountId: string; message: A.Message } }
  | { kind: 'message.delete'; data: { accountId: string; channelId: string; id: string } }
  | { kind: 'thread'; data: { accountId: string; channelId: string; rootSeq: number } }
  | { kind: 'typing'; data: { accountId: string; channelId: string; names: string[] } }
  | { kind: 'all'; data: Record<string, never> }
  | { kind: 'notify'; data: unknown }
  | {
      kind: 'call.incoming';
      data: { accountId: string; channelId: string; callId: string; url: string; company: string; from: string };
    }
  | {
      kind: 'call.ended';
      data: { accountId: string; channelId: string; callId: string; end: string; by: string | null; reply: string | null };
    }
  | {
      kind: 'transfer';
      data: {
        accountId: string;
        channelId: string;
        transfer: 'upload' | 'download' | 'export';
        nodeId: string | null;
        done: number;
        total: number | null;
      };
    };

export const CORE_EVENT = 'core://event';

function list<T>(v: readonly T[] | null | undefined): T[];
function list(v: unknown): Raw[];
function list(v: unknown): unknown[] {
  return Array.isArray(v) ? v : [];
}

const text = (v: unknown): string => (typeof v === 'string' ? v : '');

/** The UI events of one core event, read through the core's declaration of its payload. */
export function convert(input: A.From<core.CoreEvent>): UiEvent[] {
  const e = A.as<core.CoreEvent>(input);
  switch (e?.type) {
    case 'accountsChanged':
      return [{ kind: 'accounts', data: { accounts: A.accounts(e.accounts) } }];
    case 'sidebarChanged':
      return [{ kind: 'sidebar', data: { accountId: text(e.accountId) } }];
    case 'presenceChanged':
      return [{ kind: 'sidebar', data: { accountId: text(e.accountId) } }];
    case 'channelChanged':
      return [{ kind: 'channel', data: { accountId: text(e.accountId), channelId: text(e.channelId) } }];
    case 'messagesChanged': {
      const accountId = text(e.accountId);
      const channelId = text(e.channelId);
      return [
        ...list(e.upserted).map((m): UiEvent => ({ kind: 'message.new', data: { accountId, message: A.message(m) } })),
        ...list(e.removed).map((id): UiEvent => ({ kind: 'message.delete', data: { accountId, channelId, id: String(id) } })),
      ];
    }
    case 'timelineReset':
    case 'channelRemoved':
      return [{ kind: 'timeline', data: { accountId: text(e.accountId), channelId: text(e.channelId) } }];
    case 'threadChanged':
      return [
        { kind: 'thread', data: { accountId: text(e.accountId), channelId: text(e.channelId), rootSeq: Number(e.rootSeq ?? 0) } },
      ];
    case 'typing': {
      const t = e.typing ?? {};
      return [
        {
          kind: 'typing',
          data: { accountId: text(t.accountId), channelId: text(t.channelId), names: list(t.users).map((u) => String(u?.name ?? '')) },
        },
      ];
    }
    case 'allChanged':
      return [{ kind: 'all', data: {} }];
    case 'scheduledChanged':
      return [{ kind: 'scheduled', data: { accountId: text(e.accountId) } }];
    case 'savedChanged':
      return [{ kind: 'saved', data: { accountId: text(e.accountId) } }];
    case 'imagesChanged':
      return [{ kind: 'images', data: { accountId: text(e.accountId) } }];
    case 'incomingCall':
      return [
        {
          kind: 'call.incoming',
          data: {
            accountId: text(e.accountId),
            channelId: text(e.channelId),
            callId: text(e.callId),
            url: text(e.url),
            company: text(e.companyName),
            from: text(e.from?.name),
          },
        },
      ];
    case 'callEnded':
      return [
        {
          kind: 'call.ended',
          data: {
            accountId: text(e.accountId),
            channelId: text(e.channelId),
            callId: text(e.callId),
            end: text(e.end),
            by: typeof e.by?.name === 'string' ? e.by.name : null,
            reply: typeof e.reply === 'string' ? e.reply : null,
          },
        },
      ];
    case 'transferProgress': {
      const transfer = e.kind;
      if ((transfer !== 'upload' && transfer !== 'download' && transfer !== 'export') || typeof e.done !== 'number') return [];
      return [
        {
          kind: 'transfer',
          data: {
            accountId: text(e.accountId),
            channelId: text(e.channelId),
            transfer,
            nodeId: typeof e.nodeId === 'string' ? e.nodeId : null,
            done: e.done,
            total: typeof e.total === 'number' ? e.total : null,
          },
        },
      ];
    }
    default:
      return [];
  }
}

export class EventPump {
  private readonly subscribers = new Set<(e: UiEvent) => void>();
  private started = false;

  constructor(
    private readonly bridge: CoreBridge,
    private readonly events: EventClient,
  ) {}

  /** Listens to the core stream once; later calls do nothing. */
  start(): void {
    if (this.started) return;
    this.started = true;
    this.events.listen(CORE_EVENT, (m) => void this.handle(m.payload)).catch(() => undefined);
  }

  subscribe(handler: (e: UiEvent) => void): () => void {
    this.start();
    this.subscribers.add(handler);
    return () => this.subscribers.delete(handler);
  }

  private emit(events: UiEvent[]): void {
    for (const e of events) for (const s of [...this.subscribers]) s(e);
  }

  async handle(payload: unknown): Promise<void> {
    let e: Raw = payload;
    if (typeof payload === 'string') {
      try {
        e = JSON.parse(payload);
      } catch {
        return;
      }
    }
    if (!e || typeof e !== 'object' || typeof e.type !== 'string') return;
    if (e.type === 'signIn') {
      this.bridge.noteSignInStep(e.step);
      return;
    }
    if (e.type === 'connectionChanged') {
      let accounts: A.Account[];
      try {
        accounts = await this.bridge.accounts();
      } catch {
        return;
      }
      const entry = accounts.find((a) => a.id === e.accountId);
      if (entry && entry.guest && entry.connection !== 'connected') {
        this.bridge.messages.clear();
        this.bridge.sidebars.delete(entry.id);
      }
      this.emit([{ kind: 'accounts', data: { accounts } }]);
      return;
    }
    if (e.type === 'messagesChanged') this.bridge.messages.putAll(list(e.upserted));
    let converted: UiEvent[];
    try {
      converted = convert(e);
    } catch {
      return;
    }
    this.emit(converted);
  }
}
