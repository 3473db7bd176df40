import { mount } from 'svelte';
import './styles/fonts.css';
import './styles/tokens.css';
import './styles/base.css';
import Root from './app/Root.svelte';
import StartFailure from './app/StartFailure.svelte';
import { createApp } from './app/context';
import { insideShell } from './lib/ipc';

const target = document.getElementById('app')!;

// Outside the desktop shell nothing can reach the core: say so, in the start-up language.
if (insideShell()) mount(Root, { target, props: { app: createApp() } });
else {
  console.error('morquel Talvenor must run inside the app.');
  mount(StartFailure, { target });
}
