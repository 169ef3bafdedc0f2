// The page's start, in its one order: the error hooks first, so anything raised from here on
// reaches the UI log; then the modules that plug into others (the Google status refresh into the
// account store, the remote-task handler, the team tools and reading aloud into the agent loop);
// then the views.
import './theme/theme.css';
import { mount } from 'svelte';
import { installErrorHooks } from './bridge';
import { installConnections } from './connections';
import { installDevices } from './devices';
import { installVoice } from './voice';
import Root from './views/Root.svelte';

installErrorHooks();
installConnections();
installDevices();
installVoice();
mount(Root, { target: document.getElementById('app')! });
