// The page's start, in its one order: the error hooks first, so anything raised from here on
// reaches the UI log; the stores' standing rules (the balance, sign-out on a 401, texts in the
// UI language); then the modules that plug into others (the Google status refresh into the
// account store, the remote-task handler, the team tools and reading aloud into the agent loop);
// the running program's version (the sidebar and the account show it, support reports carry it);
// then the views.
import './theme/theme.css';
import { mount } from 'svelte';
import { installErrorHooks } from './bridge';
import { installConnections } from './connections';
import { installDevices } from './devices';
import { installStores } from './stores';
import { installVoice } from './voice';
import Root from './views/Root.svelte';
import { installUpdates } from './views/updates/updates.svelte';

installErrorHooks();
installStores();
installConnections();
installDevices();
installVoice();
installUpdates();
mount(Root, { target: document.getElementById('app')! });
