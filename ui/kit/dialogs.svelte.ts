// The one way the page asks the user a question: dialogs wait in one queue, oldest first, and
// the main window shows them one at a time. Any part of the page may ask, the agent's tools too.
import { nativeBridge } from '../bridge';

export interface Choice {
	label: string;
	/** The text the asker gets back when this choice is taken. */
	value: string;
	kind?: 'primary' | 'danger';
}

export interface PendingDialog {
	/** Identifies the dialog: the queue hands out proxies, so objects never compare equal. */
	id: number;
	title: string;
	text: string;
	/** By convention the last one is the safe one: Escape and every automatic answer take it. */
	choices: Choice[];
	resolve: (value: string) => void;
}

export const dialogQueue = $state<{ queue: PendingDialog[] }>({ queue: [] });

let lastId = 0;
const timers = new Map<number, ReturnType<typeof setTimeout>>();

// Un-minimise, show and focus, one after the other; a window manager may refuse any of them.
async function bringWindowForward(): Promise<void> {
	for (const operation of [
		nativeBridge.windowUnminimize,
		nativeBridge.windowShow,
		nativeBridge.windowFocus,
	]) {
		try {
			await operation();
		} catch {
			// The question still waits in the queue; the window shows it when the user comes back.
		}
	}
}

/**
 * Asks and waits for the chosen value. With a timeout above 0 the last choice answers by itself
 * after that many milliseconds, counted from now, also while the dialog waits behind others.
 */
export function askChoice(
	title: string,
	text: string,
	choices: Choice[],
	timeout = 0,
): Promise<string> {
	// A dialog without a button could never leave the queue and would hold every later one.
	if (choices.length === 0) return Promise.reject(new Error('a choice dialog needs a choice'));
	void bringWindowForward();
	return new Promise((resolve) => {
		const dialog: PendingDialog = { id: ++lastId, title, text, choices, resolve };
		dialogQueue.queue.push(dialog);
		if (timeout > 0) {
			const safe = choices[choices.length - 1]!.value;
			timers.set(
				dialog.id,
				setTimeout(() => answerDialog(dialog, safe), timeout),
			);
		}
	});
}

/** Completes the dialog's wait once: an answer for a dialog no longer queued does nothing. */
export function answerDialog(dialog: Pick<PendingDialog, 'id'>, value: string): void {
	const index = dialogQueue.queue.findIndex((pending) => pending.id === dialog.id);
	if (index < 0) return;
	const [answered] = dialogQueue.queue.splice(index, 1);
	clearTimeout(timers.get(dialog.id));
	timers.delete(dialog.id);
	answered!.resolve(value);
}

/** Answers with the safe last choice, as Escape does. */
export function answerSafely(dialog: PendingDialog): void {
	const last = dialog.choices[dialog.choices.length - 1];
	if (last) answerDialog(dialog, last.value);
}

/** True when confirmed; cancelling is the safe last choice. */
export async function confirmChoice(
	title: string,
	text: string,
	confirmLabel: string,
	cancelLabel: string,
	dangerous = false,
): Promise<boolean> {
	const value = await askChoice(title, text, [
		{ label: confirmLabel, value: 'ok', kind: dangerous ? 'danger' : 'primary' },
		{ label: cancelLabel, value: 'cancel' },
	]);
	return value === 'ok';
}
