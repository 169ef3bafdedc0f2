// The administrators' console, for the settings drawer's Admin tab.
export { default as AdminConsole } from './AdminConsole.svelte';
