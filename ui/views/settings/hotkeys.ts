// The hot keys as this desktop has them: the window shell is asked which of the three it holds
// for Tolvy, since a desktop may keep a key for itself.
import { nativeBridge, uiText } from '../../bridge';
import { HOTKEYS } from '../../voice';

export interface HotKeyRow {
	label: string;
	shortcut: string;
	registered: boolean;
}

/** The shortcuts the voice registers, in the card's order: talk, next step, stop. */
export const HOTKEY_SHORTCUTS: readonly string[] = HOTKEYS.map((hotkey) => hotkey.shortcut);

function labelOf(index: number): string {
	return [
		uiText('Talk / stop talking', 'Tala / hætta að tala'),
		uiText('Next step', 'Næsta skref'),
		uiText('Stop control, guidance and speech', 'Stöðva yfirtöku, leiðsögn og upplestur'),
	][index]!;
}

/** Each key with whether the shell holds it; a failed question counts as not held. */
export async function hotKeyRows(
	shortcuts: readonly string[] = HOTKEY_SHORTCUTS,
): Promise<HotKeyRow[]> {
	return Promise.all(
		shortcuts.map(async (shortcut, index) => {
			let registered = false;
			try {
				registered = (await nativeBridge.hotkeyRegistered(shortcut)) === true;
			} catch {
				// Not held.
			}
			return { label: labelOf(index), shortcut, registered };
		}),
	);
}
