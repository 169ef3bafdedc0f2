// The main window's three global hot keys. A desktop may hold a key for itself (window menus
// and window cycling often sit on Alt+Space and Alt+Escape): the page then says so once, and
// the buttons do the same work.
import { listen, nativeBridge, onLanguageChange, uiText } from '../bridge';
import { nextStep, stopEverything } from './controls';
import { toggleTalk, voiceState } from './voice.svelte';

export const HOTKEYS = [
	{ shortcut: 'Alt+Space', run: toggleTalk, label: () => uiText('talk', 'tala') },
	{ shortcut: 'Alt+Shift+Space', run: nextStep, label: () => uiText('next step', 'næsta skref') },
	{
		shortcut: 'Alt+Escape',
		run: stopEverything,
		label: () => uiText('stop everything', 'stöðva allt'),
	},
] as const;

/** `held`: the keys the desktop gave Tolvy at the last registration; none before it. */
export const hotkeyState = $state({
	failed: [] as { shortcut: string; error: string }[],
	held: [] as string[],
});

/** Whether pressing the key really reaches Tolvy, so a text may promise it. */
export function hotkeyHeld(shortcut: string): boolean {
	return hotkeyState.held.includes(shortcut);
}

/** A key as the page writes it: "Alt+Esc", "Alt+Space" / "Alt+bil". */
export function keyLabel(shortcut: string): string {
	return shortcut.replace('Escape', 'Esc').replace('Space', uiText('Space', 'bil'));
}

let unlisten: (() => void) | null = null;

const HELD = 'held by another program';

function described(shortcut: string): string {
	const key = HOTKEYS.find((hotkey) => hotkey.shortcut === shortcut)!;
	return `${shortcut} (${key.label()})`;
}

/** One notice for every key that could not be had, saying why. */
function failureNotice(failed: { shortcut: string; error: string }[]): string {
	const held = failed
		.filter(({ error }) => error.includes(HELD))
		.map(({ shortcut }) => described(shortcut));
	const other = failed.filter(({ error }) => !error.includes(HELD));
	const parts: string[] = [];
	if (held.length > 0) {
		const keys = held.join(', ');
		parts.push(
			held.length > 1
				? uiText(
						`The desktop holds ${keys} for itself, so these keys do nothing in Tolvy.`,
						`Skjáborðið notar ${keys} sjálft, svo þeir lyklar gera ekkert í Tolvy.`,
					)
				: uiText(
						`The desktop holds ${keys} for itself, so this key does nothing in Tolvy.`,
						`Skjáborðið notar ${keys} sjálft, svo sá lykill gerir ekkert í Tolvy.`,
					),
		);
	}
	for (const { shortcut, error } of other) {
		parts.push(
			uiText(
				`${described(shortcut)} can't be used: ${error}.`,
				`Ekki er hægt að nota ${described(shortcut)}: ${error}.`,
			),
		);
	}
	parts.push(uiText('Use the buttons instead.', 'Notaðu hnappana í staðinn.'));
	return parts.join(' ');
}

export async function registerHotkeys(): Promise<void> {
	await nativeBridge.unregisterHotkeys().catch(() => {});
	unlisten?.();
	unlisten = listen('global-shortcut', (payload) => {
		if (typeof payload !== 'object' || payload === null) return;
		const { shortcut, state } = payload as Record<string, unknown>;
		if (state !== 'Pressed') return;
		const hotkey = HOTKEYS.find((key) => key.shortcut === shortcut);
		if (hotkey) void hotkey.run();
	});
	const failed: { shortcut: string; error: string }[] = [];
	for (const { shortcut } of HOTKEYS) {
		try {
			await nativeBridge.registerHotkey(shortcut);
		} catch (error) {
			failed.push({ shortcut, error: String(error) });
		}
	}
	hotkeyState.failed = failed;
	hotkeyState.held = HOTKEYS.map((key) => key.shortcut).filter(
		(shortcut) => !failed.some((failure) => failure.shortcut === shortcut),
	);
	if (failed.length > 0) {
		notice = failureNotice(failed);
		voiceState.error = notice;
	}
}

// The notice still shown is said again in the language the user switches to.
let notice: string | null = null;
onLanguageChange(() => {
	if (notice === null || voiceState.error !== notice) return;
	notice = failureNotice(hotkeyState.failed);
	voiceState.error = notice;
});
