// Addresses the page does not show itself, opened in the user's own programs.
import { nativeBridge } from './native';

/** Opens an http, https or mailto address in the system's default program; rejects with the shell's text. */
export async function openUrl(url: string): Promise<void> {
	await nativeBridge.openUrl(url);
}
