// The page's start. Every module is set up by the imports above the hooks; the error hooks go in
// before the mount, so anything the views raise from here on reaches the UI log.
import './theme/theme.css';
import { mount } from 'svelte';
import { installErrorHooks } from './bridge';
// The connections register the Google status refresh with the account store when they load.
import './connections';
// The devices install the remote-task handler and the team tools of the agent loop when they load.
import './devices';
import Root from './views/Root.svelte';

installErrorHooks();
mount(Root, { target: document.getElementById('app')! });
