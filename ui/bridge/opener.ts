import { invoke } from './shell';

/** Opens an http, https or mailto address in the system's default program; rejects with the shell's text. */
export async function openUrl(url: string): Promise<void> {
	await invoke('plugin:opener|open_url', { url });
}
