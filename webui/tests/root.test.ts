import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import Root from '../src/app/Root.svelte';
import { createApp } from '../src/app/context';
import { FakeEvents, FakeIpc, rejection, settle } from './support';

let mounted: Record<string, unknown>[] = [];
afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
});

async function boot(ipc: FakeIpc) {
  ipc.on('core_preferences', { theme: 'light', density: 'comfortable', notifications: [], server: [] });
  const target = document.body.appendChild(document.createElement('div'));
  mounted.push(mount(Root, { target, props: { app: createApp(ipc, new FakeEvents(), () => true) } }));
  await settle(30);
  flushSync();
  return target;
}

const acc = (n: number, extra: Record<string, unknown> = {}) => ({ id: `a${n}`, companyName: `Company ${n}`, connection: 'online', badge: { unread: false, mentions: 0 }, ...extra });

describe('root', () => {
  it('shows the sign-in flow on the welcome screen without accounts', async () => {
    const ipc = new FakeIpc().on('core_accounts', { accounts: [] });
    const target = await boot(ipc);
    expect(target.querySelector('form input[type=email]')).not.toBeNull();
    expect(target.querySelector('[role=region], section[aria-label]')).not.toBeNull();
  });

  it('shows the start failure when the core cannot be reached', async () => {
    const ipc = new FakeIpc().on('core_accounts', rejection({ code: 'INTERNAL', message: 'the core did not start' }));
    const target = await boot(ipc);
    expect(target.textContent).toMatch(/No connection|Geen verbinding/);
    expect(target.querySelector('form')).toBeNull();
  });

  it('shows the rail and the offline banner of the current account', async () => {
    const mentions = { badge: { unread: true, mentions: 120 } };
    const ipc = new FakeIpc()
      .on('core_accounts', { accounts: [acc(1, { connection: 'offline', ...mentions }), ...Array.from({ length: 9 }, (_, i) => acc(i + 2))] })
      .on('core_sidebar', (a: Record<string, any>) => ({ accountId: a.args.accountId, sections: [] }));
    const target = await boot(ipc);
    const slots = [...target.querySelectorAll('nav button[title]')].map((b) => b.getAttribute('title'));
    expect(target.querySelector('nav .all .count')?.textContent).toBe('99+');
    expect(slots[1]).toBe('Company 1, 120 mentions, Offline, Ctrl+1');
    expect(slots[10]).toBe('Company 10');
    expect(target.querySelector('main [role=status]')?.textContent).toContain('Offline. Messages are sent when the connection is back.');
    expect(ipc.named('shell_set_badge').map((c) => c.args)).toEqual([{ count: 120 }]);
  });
});
