import { mount } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import Root from './app/Root.svelte';
import StartFailure from './app/StartFailure.svelte';
import { createApp } from './app/context';
import { insideShell } from './lib/ipc';
import { i18n } from './lib/i18n/i18n.svelte';
import { toasts } from './lib/toasts.svelte';

const target = document.getElementById('app')!;

// Outside the desktop shell nothing can reach the core: say so, in the start-up language.
if (insideShell()) {
  // A failure no screen caught (a malformed answer, say) still reaches the user as a clear text.
  window.addEventListener('unhandledrejection', (e) => {
    e.preventDefault();
    console.error(e.reason);
    toasts.error(i18n.t('errors.generic'));
  });
  mount(Root, { target, props: { app: createApp() } });
} else {
  console.error('morquel Talvenor must run inside the app.');
  mount(StartFailure, { target });
}
