// The dialog queue and the host that shows its oldest question.
import { flushSync, mount, unmount } from 'svelte';
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import DialogHost from './DialogHost.svelte';
import { answerDialog, askChoice, confirmChoice, dialogQueue, type Choice } from './dialogs.svelte';
import SheetProbe from '../test/SheetProbe.svelte';

const takeover: Choice[] = [
	{ label: 'Allow', value: 'allow', kind: 'primary' },
	{ label: 'Always allow', value: 'always' },
	{ label: 'Deny', value: 'deny' },
];

// Records each answer as it comes, so a test sees which answers have arrived and in what order.
function track(promise: Promise<string | boolean>, name: string, log: string[]) {
	void promise.then((value) => log.push(`${name}=${value}`));
}

let shell: FakeShell;
beforeEach(() => {
	shell = installFakeShell();
	vi.useFakeTimers();
});
afterEach(() => {
	// Whatever a test left waiting goes, so the next one starts with an empty queue.
	for (const dialog of [...dialogQueue.queue]) answerDialog(dialog, 'cleanup');
	vi.useRealTimers();
});

describe('the dialog queue', () => {
	it('keeps questions in the order asked and answers each once', async () => {
		const log: string[] = [];
		track(askChoice('First', '', takeover), 'first', log);
		track(askChoice('Second', 'text', takeover), 'second', log);
		expect(dialogQueue.queue.map((d) => d.title)).toEqual(['First', 'Second']);

		// The queue hands out proxies of what was pushed: answering through them must work.
		const front = dialogQueue.queue[0]!;
		answerDialog(front, 'allow');
		answerDialog(front, 'deny');
		await vi.runAllTimersAsync();
		expect(log).toEqual(['first=allow']);
		expect(dialogQueue.queue.map((d) => d.title)).toEqual(['Second']);
	});

	it('answers a timed question by itself, even behind others, and only once', async () => {
		const log: string[] = [];
		track(askChoice('Untimed', '', takeover), 'untimed', log);
		track(askChoice('Timed', '', takeover, 120_000), 'timed', log);
		track(askChoice('Hand', '', takeover, 300_000), 'hand', log);

		await vi.advanceTimersByTimeAsync(119_999);
		expect(log).toEqual([]);
		await vi.advanceTimersByTimeAsync(1);
		expect(log).toEqual(['timed=deny']);

		// Picked by hand just before its timer: the hand-picked value counts.
		await vi.advanceTimersByTimeAsync(179_999);
		answerDialog(dialogQueue.queue[1]!, 'always');
		await vi.advanceTimersByTimeAsync(10);
		expect(log).toEqual(['timed=deny', 'hand=always']);
		expect(dialogQueue.queue.map((d) => d.title)).toEqual(['Untimed']);
	});

	it('brings the window forward: un-minimise, show, focus, whatever fails', async () => {
		shell.reject('plugin:window|unminimize', 'not allowed');
		void askChoice('Q', '', takeover);
		await vi.runAllTimersAsync();
		expect(shell.calls.map((c) => c.cmd)).toEqual([
			'plugin:window|unminimize',
			'plugin:window|show',
			'plugin:window|set_focus',
		]);
		expect(dialogQueue.queue).toHaveLength(1);
	});

	it('refuses a question without choices, which could never be answered', async () => {
		await expect(askChoice('Q', '', [])).rejects.toThrow();
		expect(dialogQueue.queue).toHaveLength(0);
	});

	it('confirms with "ok" and cancels with the safe last choice', async () => {
		const confirmed = confirmChoice('Delete?', '', 'Delete', 'Cancel', true);
		expect(dialogQueue.queue[0]!.choices).toEqual([
			{ label: 'Delete', value: 'ok', kind: 'danger' },
			{ label: 'Cancel', value: 'cancel' },
		]);
		answerDialog(dialogQueue.queue[0]!, 'ok');
		expect(await confirmed).toBe(true);

		const cancelled = confirmChoice('Upgrade?', '', 'Upgrade', 'Cancel');
		expect(dialogQueue.queue[0]!.choices[0]!.kind).toBe('primary');
		answerDialog(dialogQueue.queue[0]!, 'cancel');
		expect(await cancelled).toBe(false);
	});
});

describe('the dialog host', () => {
	let target: HTMLElement;
	let views: ReturnType<typeof mount>[] = [];
	beforeEach(() => {
		target = document.body.appendChild(document.createElement('div'));
	});
	afterEach(() => {
		for (const view of views) unmount(view);
		views = [];
		target.remove();
	});
	const escape = () =>
		window.dispatchEvent(new KeyboardEvent('keydown', { key: 'Escape', bubbles: true }));

	it('shows the oldest question with its choices reversed; Escape picks the last', async () => {
		views.push(mount(DialogHost, { target }));
		const log: string[] = [];
		track(askChoice('Take control?', '', takeover), 'takeover', log);
		track(confirmChoice('Remove?', 'It goes.', 'Remove', 'Cancel'), 'confirm', log);
		flushSync();
		expect(target.querySelector('.title')?.textContent).toBe('Take control?');
		expect(target.querySelector('.text')).toBeNull();
		const labels = [...target.querySelectorAll('button')].map((b) => b.textContent);
		expect(labels).toEqual(['Deny', 'Always allow', 'Allow']);

		target.querySelector<HTMLElement>('.backdrop')!.click();
		escape();
		flushSync();
		expect(target.querySelector('.title')?.textContent).toBe('Remove?');
		escape();
		flushSync();
		await vi.runAllTimersAsync();
		expect(log).toEqual(['takeover=deny', 'confirm=false']);
		expect(target.querySelector('.backdrop')).toBeNull();
	});

	it('answers a click with the button value and gives the keyboard back', async () => {
		const composer = target.appendChild(document.createElement('textarea'));
		composer.focus();
		views.push(mount(DialogHost, { target }));
		const answer = askChoice('Run it?', 'ls -la', takeover);
		flushSync();
		expect(target.querySelector('.text')?.textContent).toBe('ls -la');
		expect(document.activeElement?.className).toContain('dialog');
		[...target.querySelectorAll('button')].find((b) => b.textContent === 'Allow')!.click();
		expect(await answer).toBe('allow');
		flushSync();
		expect(document.activeElement).toBe(composer);
	});

	it('lets Escape answer the question without closing the sheet behind it', async () => {
		const onClose = vi.fn();
		views.push(mount(SheetProbe, { target, props: { onClose } }));
		views.push(mount(DialogHost, { target }));
		const answer = askChoice('Sure?', '', takeover);
		flushSync();
		escape();
		expect(await answer).toBe('deny');
		expect(onClose).not.toHaveBeenCalled();

		flushSync();
		escape();
		expect(onClose).toHaveBeenCalledTimes(1);
		target.querySelector<HTMLElement>('.sheet')!.click();
		expect(onClose).toHaveBeenCalledTimes(1);
	});

	it('lets Escape close an open icon picker without closing the sheet around it', () => {
		const onClose = vi.fn();
		views.push(mount(SheetProbe, { target, props: { onClose } }));
		flushSync();
		const face = target.querySelector<HTMLButtonElement>('.face')!;
		face.click();
		flushSync();
		const choice = target.querySelector<HTMLButtonElement>('[role=option]')!;
		choice.focus();
		const key = () =>
			new KeyboardEvent('keydown', { key: 'Escape', bubbles: true, cancelable: true });
		choice.dispatchEvent(key());
		flushSync();
		expect(target.querySelector('[role=listbox]')).toBeNull();
		expect(onClose).not.toHaveBeenCalled();
		expect(document.activeElement).toBe(face);
		face.dispatchEvent(key());
		expect(onClose).toHaveBeenCalledTimes(1);
	});

	it('closes a sheet on a click that begins and ends on its backdrop only', () => {
		const onClose = vi.fn();
		views.push(mount(SheetProbe, { target, props: { onClose } }));
		flushSync();
		const backdrop = target.querySelector<HTMLElement>('.backdrop')!;
		const content = target.querySelector<HTMLElement>('.content')!;
		// A text selection dragged out of the sheet ends in a click on the backdrop.
		content.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		backdrop.click();
		expect(onClose).not.toHaveBeenCalled();
		backdrop.dispatchEvent(new MouseEvent('mousedown', { bubbles: true }));
		backdrop.click();
		expect(onClose).toHaveBeenCalledTimes(1);
	});
});
