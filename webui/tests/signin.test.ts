import { flushSync, mount, unmount } from 'svelte';
import { afterEach, describe, expect, it, vi } from 'vitest';
import SignInFlow from '../src/app/SignInFlow.svelte';
import { CoreBridge } from '../src/lib/bridge';
import { I18n } from '../src/lib/i18n/i18n.svelte';
import { ShellPlatform } from '../src/lib/shell';
import { AppState, CONTEXT_KEY } from '../src/lib/state.svelte';
import { ToastStore } from '../src/lib/toasts.svelte';
import { Deferred, FakeEvents, FakeIpc, settle } from './support';

const SIGN = 's0000000-0000-0000-0000-000000000001';
const NEW = 'a0000000-0000-0000-0000-00000000000a';
let mounted: Record<string, unknown>[] = [];

afterEach(() => {
  for (const m of mounted) unmount(m);
  mounted = [];
  document.body.innerHTML = '';
});

async function setup(props: Record<string, unknown> = {}) {
  const ipc = new FakeIpc();
  const events = new FakeEvents();
  const i18n = new I18n(() => null);
  await i18n.set('en');
  const app = new AppState(new CoreBridge(ipc, events, null), new ShellPlatform(ipc, events, 'X11'), i18n, new ToastStore());
  ipc.on('core_begin_sign_in', { type: 'browser', signInId: SIGN, url: 'https://idp/auth' });
  const target = document.body.appendChild(document.createElement('div'));
  mounted.push(mount(SignInFlow, { target, props, context: new Map([[CONTEXT_KEY, app]]) }));
  flushSync();
  const input = () => target.querySelector('input') as HTMLInputElement;
  const button = (text: string) => [...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === text) as HTMLButtonElement;
  const submit = async (email: string) => {
    input().value = email;
    input().dispatchEvent(new Event('input', { bubbles: true }));
    target.querySelector('form')!.dispatchEvent(new Event('submit', { bubbles: true, cancelable: true }));
    await settle();
    flushSync();
  };
  const confirmStep = async (email: string) => {
    events.emit('core://event', { type: 'signIn', step: { type: 'confirm', signInId: SIGN, email, displayName: 'Ann de Vries', companyName: 'Acme' } });
    await settle();
    flushSync();
  };
  return { ipc, app, target, input, button, submit, confirmStep };
}

describe('sign-in flow', () => {
  it('goes from the address through the browser to confirming and adding the account', async () => {
    const ondone = vi.fn();
    const s = await setup({ ondone });
    expect(s.target.textContent).toContain('Welcome to Talvenor');
    expect(document.activeElement).toBe(s.input());
    await s.submit(' ann@acme.example ');
    expect(s.ipc.named('core_begin_sign_in')[0].args).toEqual({ args: { email: 'ann@acme.example' } });
    expect(s.target.textContent).toContain('Continue in your browser');
    expect(s.target.textContent).toContain('Step 2 of 3');
    await s.confirmStep('ann@acme.example');
    expect(s.target.textContent).toContain('Is this the right account?');
    expect(s.target.textContent).toContain('Ann de Vries');
    expect(s.target.textContent).not.toContain('different address');
    s.ipc.on('core_confirm_sign_in', NEW);
    s.ipc.on('core_accounts', { accounts: [{ id: NEW, email: 'ann@acme.example', companyName: 'Acme', connection: 'online' }] });
    s.ipc.on('core_sidebar', { accountId: NEW, sections: [] });
    s.button('Add account').click();
    await settle(20);
    expect(s.ipc.named('core_confirm_sign_in')[0].args).toEqual({ args: { signInId: SIGN } });
    expect(ondone).toHaveBeenCalledOnce();
    expect(s.app.accounts.map((a) => a.id)).toEqual([NEW]);
    expect(s.app.accountId).toBe(NEW);
  });

  it('warns when the browser signed in with another address but still allows adding', async () => {
    const s = await setup();
    await s.submit('ann@acme.example');
    await s.confirmStep('boss@acme.example');
    expect(s.target.textContent).toContain('You signed in with a different address than ann@acme.example.');
    expect(s.button('Add account').disabled).toBe(false);
  });

  it('shows the device code and opens its page', async () => {
    const s = await setup();
    s.ipc.on('core_device_sign_in', { type: 'deviceCode', signInId: SIGN, userCode: 'WXYZ-1234', verificationUrl: 'https://idp/device' });
    await s.submit('ann@acme.example');
    s.button('Sign in with a code').click();
    await settle();
    flushSync();
    expect(s.target.querySelector('[aria-label="Sign-in code"]')?.textContent).toBe('WXYZ-1234');
    s.button('Open sign-in page').click();
    expect(s.ipc.named('shell_open_external')[0].args).toEqual({ url: 'https://idp/device' });
  });

  it('shows no code or error of a sign-in that was cancelled on the browser step', async () => {
    const s = await setup();
    const code = new Deferred();
    const failing = new Deferred();
    s.ipc.on('core_device_sign_in', code, failing);
    await s.submit('ann@acme.example');
    s.button('Sign in with a code').click();
    s.button('Cancel').click();
    flushSync();
    s.ipc.on('core_begin_sign_in', { type: 'browser', signInId: 's0000000-0000-0000-0000-000000000002', url: 'https://idp/auth' });
    await s.submit('bob@acme.example');
    expect(s.target.textContent).toContain('Continue in your browser');
    code.resolve({ type: 'deviceCode', signInId: SIGN, userCode: 'OLD-CODE', verificationUrl: 'https://idp/device' });
    await settle();
    flushSync();
    expect(s.target.querySelector('[aria-label="Sign-in code"]')).toBeNull();
    expect(s.target.textContent).not.toContain('OLD-CODE');
    // The same for a failure: the code asked for the first address says nothing about the second.
    s.button('Cancel').click();
    flushSync();
    await s.submit('ann@acme.example');
    s.button('Sign in with a code').click();
    s.button('Cancel').click();
    flushSync();
    await s.submit('bob@acme.example');
    failing.reject({ code: 'UPSTREAM_UNAVAILABLE', message: 'idp' });
    await settle();
    flushSync();
    expect(s.target.textContent).toContain('Continue in your browser');
    expect(s.target.querySelector('[role=alert]')).toBeNull();
  });

  it('cancels a locate that is still running, also in the core once it answers', async () => {
    const oncancel = vi.fn();
    const s = await setup({ oncancel });
    const answer = new Deferred();
    s.ipc.on('core_begin_sign_in', answer);
    await s.submit('ann@acme.example');
    expect(s.button('Continue').disabled).toBe(true);
    s.button('Cancel').click();
    flushSync();
    expect(s.button('Continue').disabled).toBe(false);
    answer.resolve({ type: 'browser', signInId: SIGN, url: 'u' });
    await settle();
    flushSync();
    expect(s.ipc.named('core_cancel_sign_in').map((c) => c.args)).toEqual([{ args: { signInId: SIGN } }]);
    expect(s.target.textContent).toContain('Welcome to Talvenor');
    expect(s.target.querySelector('[role=alert]')).toBeNull();
    expect(oncancel).not.toHaveBeenCalled();
    s.button('Cancel').click();
    expect(oncancel).toHaveBeenCalledOnce();
  });

  it.each([
    ['on the browser step', async (s: Awaited<ReturnType<typeof setup>>) => void (await s.submit('ann@acme.example'))],
    ['on the confirm step', async (s: Awaited<ReturnType<typeof setup>>) => {
      await s.submit('ann@acme.example');
      await s.confirmStep('ann@acme.example');
    }],
    ['while locating', async (s: Awaited<ReturnType<typeof setup>>) => {
      const answer = new Deferred();
      s.ipc.on('core_begin_sign_in', answer);
      await s.submit('ann@acme.example');
      queueMicrotask(() => answer.resolve({ type: 'browser', signInId: SIGN, url: 'u' }));
    }],
  ])('gives the sign-in up in the core when the flow is closed %s', async (_when, reach) => {
    const s = await setup({ adding: true });
    await reach(s);
    unmount(mounted.pop()!);
    await settle();
    expect(s.ipc.named('core_cancel_sign_in').map((c) => c.args)).toEqual([{ args: { signInId: SIGN } }]);
  });

  it('gives nothing up when closed untouched or once the account is added', async () => {
    const untouched = await setup();
    unmount(mounted.pop()!);
    const s = await setup({ ondone: () => unmount(mounted.pop()!) });
    await s.submit('ann@acme.example');
    await s.confirmStep('ann@acme.example');
    s.ipc.on('core_confirm_sign_in', NEW);
    s.ipc.on('core_accounts', { accounts: [{ id: NEW, email: 'ann@acme.example', companyName: 'Acme', connection: 'online' }] });
    s.ipc.on('core_sidebar', { accountId: NEW, sections: [] });
    s.button('Add account').click();
    await settle(20);
    expect(s.app.accounts.map((a) => a.id)).toEqual([NEW]);
    expect([...untouched.ipc.named('core_cancel_sign_in'), ...s.ipc.named('core_cancel_sign_in')]).toEqual([]);
  });

  it('returns to the address with "Use a different account" and cancels in the core', async () => {
    const s = await setup();
    await s.submit('ann@acme.example');
    await s.confirmStep('ann@acme.example');
    s.button('Use a different account').click();
    flushSync();
    expect(s.ipc.named('core_cancel_sign_in').map((c) => c.args)).toEqual([{ args: { signInId: SIGN } }]);
    expect(s.input()).toBeTruthy();
  });

  it.each([
    ['ann@acme', null, 'Enter a complete e-mail address.'],
    ['ann @acme.example', null, 'Enter a complete e-mail address.'],
    ['ann@acme.example', 'notFound', 'Talvenor could not find a workspace for acme.example.'],
    ['ann@acme.example', 'dnsMissing', 'The Talvenor DNS record for acme.example was not found.'],
    ['ann@acme.example', 'unreachable', 'No connection. Check your network and try again.'],
    ['ann@acme.example', 'alreadyAdded', 'Something went wrong. Try again.'],
  ])('shows the error for %s (%s) under the field', async (email, reason, text) => {
    const s = await setup();
    if (reason) s.ipc.on('core_begin_sign_in', { type: 'failed', signInId: SIGN, reason });
    await s.submit(email);
    const error = s.target.querySelector('[role=alert]')!;
    expect(error.textContent).toContain(text);
    expect(error.id).toBe(`${s.input().id}-error`);
    expect(s.input().getAttribute('aria-invalid')).toBe('true');
    expect(s.input().getAttribute('aria-describedby')).toBe(error.id);
    if (!reason) expect(s.ipc.named('core_begin_sign_in')).toEqual([]);
  });

  it('starts at once with the stored address in again mode', async () => {
    const s = await setup({ adding: true, again: { email: 'ann@acme.example', company: 'Acme' } });
    await settle();
    flushSync();
    expect(s.ipc.named('core_begin_sign_in')[0].args).toEqual({ args: { email: 'ann@acme.example' } });
    expect(s.target.textContent).toContain('Continue in your browser');
  });
});
