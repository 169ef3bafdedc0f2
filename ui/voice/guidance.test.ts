// Guidance: the coach loop and the pointer it places.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { ChatSession, type ModelMessage, screenBlocks } from '../agent';
import type { TextBox } from '../bridge';
import { serverApi } from '../server';
import { makeBot, settingsState, team } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import {
	coachMessages,
	guidanceState,
	matchTextBox,
	placePointer,
	startGuidance,
	stopGuidance,
} from './guidance.svelte';
import { voiceState } from './voice.svelte';

type Request = { system: string; messages: ModelMessage[]; tools: unknown[]; purpose: string };

const screen = (x: number, w: number) => ({
	screen: 'S',
	focused: true,
	app: 'Sheets',
	title: 'Budget',
	x,
	y: 0,
	w,
	h: 800,
	text: 'File Edit Insert',
	jpeg: '/9j/AAAA',
});

let shell: FakeShell;
let requests: Request[];
let replies: (string | Error)[];
let speech: { mock: { calls: unknown[][] } };
const spoken = () => speech.mock.calls.map((call) => call[0]);
const guide = makeBot('Ari', 'bot', '#0a84ff', 'You are patient.');

function model(...answers: (string | Error)[]) {
	replies = answers;
	vi.spyOn(serverApi, 'claude').mockImplementation(async (request) => {
		requests.push(structuredClone(request) as unknown as Request);
		const next = replies.length > 1 ? replies.shift()! : replies[0]!;
		if (next instanceof Error) throw next;
		return { content: [{ type: 'text', text: next }] } as never;
	});
}

const lastText = (message: ModelMessage) => message.content.at(-1)!.text as string;
const lines = (session: ChatSession) => session.lines.map((line) => `${line.role}: ${line.text}`);

beforeEach(() => {
	vi.useFakeTimers({ toFake: ['setTimeout', 'clearTimeout', 'Date'] });
	localStorage.clear();
	shell = installFakeShell();
	shell.answer('screen_now', [screen(100, 1000)]);
	shell.answer('screen_text_boxes', [[]]);
	team.bots = [guide];
	team.mainId = guide.id;
	settingsState.interval = 8;
	requests = [];
	speech = vi.spyOn(serverApi, 'speech').mockRejectedValue(new Error('no speech in tests'));
});
afterEach(async () => {
	await stopGuidance();
	vi.useRealTimers();
	vi.restoreAllMocks();
});

async function settle() {
	await vi.advanceTimersByTimeAsync(0);
}

describe('the coach loop', () => {
	it('asks for the first step with the task and the conversation so far', async () => {
		model('Open the Insert menu. POINT[screen=1; text="Insert"; x=0.3; y=0.02]');
		shell.answer('screen_text_boxes', [[['Insert', 0.28, 0.01, 0.04, 0.02]]]);
		const session = new ChatSession(null);
		session.push('user', 'How do I add a chart?');
		session.push('info', '🔎 Searching memory');
		await startGuidance('Add a chart to my budget', guide, session);
		await settle();

		expect(shell.argsOf('recorder_set').at(-1)).toEqual({ interval: 2.5 });
		const [request] = requests;
		expect(request!.purpose).toBe('coach');
		expect(request!.tools).toEqual([]);
		expect(request).toMatchObject({ effort: 'low' });
		expect(request!.system.split('\n')[1]).toBe('You are patient.');
		expect(request!.messages.map((m) => m.content.map((b) => b.type))).toEqual([
			['text', 'text', 'image', 'text'],
		]);
		const asked = lastText(request!.messages[0]!);
		expect(asked).toMatch(/^\[.+\] Task: Add a chart to my budget\n/);
		expect(asked).toContain(
			'The conversation so far (guide according to it):\nUser: How do I add a chart?\nHere is the screen now. Give the first step.',
		);
		expect(lines(session).slice(2)).toEqual([
			'info: 🧭 Guidance started: Add a chart to my budget',
			'assistant: 🧭 Open the Insert menu.',
		]);
		expect(spoken()).toEqual(['Open the Insert menu.']);
		const [point] = shell.argsOf('pointer');
		expect(point!.x).toBeCloseTo(100 + 0.3 * 1000);
		expect(point!.y).toBeCloseTo(0.02 * 800);
	});

	it('paces a burst of changes into one step and tells the coach it was cut off', async () => {
		model('Click File.', '[SILENT]');
		const session = new ChatSession(null);
		await startGuidance('Save it', guide, session);
		await settle();
		expect(requests).toHaveLength(1);

		// 1 s after the first step began: the step waits until 4 s after it.
		await vi.advanceTimersByTimeAsync(1_000);
		voiceState.speaking = true;
		shell.emit('screen-changed', 1);
		expect(voiceState.speaking).toBe(false);
		await vi.advanceTimersByTimeAsync(500);
		shell.emit('screen-changed', 2);
		await vi.advanceTimersByTimeAsync(2_400);
		expect(requests).toHaveLength(1);
		await vi.advanceTimersByTimeAsync(100);
		expect(requests).toHaveLength(2);
		const changed = lastText(requests[1]!.messages.at(-1)!);
		expect(changed).toContain(
			'The screen changed. You were cut off mid-sentence because the user moved on. Compare it',
		);
		// Silent: nothing shown, said or pointed.
		expect(lines(session).at(-1)).toBe('assistant: 🧭 Click File.');
		expect(spoken()).toEqual(['Click File.']);
		expect(shell.argsOf('pointer')).toEqual([]);
		expect(shell.argsOf('pointer_hide')).toHaveLength(2);

		// Long after a step, a change waits 1.5 s, and an earlier step's cut-off is not repeated.
		await vi.advanceTimersByTimeAsync(10_000);
		shell.emit('screen-changed', 3);
		await vi.advanceTimersByTimeAsync(1_499);
		expect(requests).toHaveLength(2);
		await vi.advanceTimersByTimeAsync(1);
		expect(requests).toHaveLength(3);
		expect(lastText(requests[2]!.messages.at(-1)!)).not.toContain('cut off');
	});

	it('ends on done after showing the step, and restores the recorder', async () => {
		model('Press Save. POINT[screen=1; text="Save"; x=0.5; y=0.9] [DONE]');
		shell.answer('screen_text_boxes', [
			[
				['Save as…', 0.45, 0.88, 0.1, 0.04],
				['Save', 0.1, 0.5, 0.05, 0.04],
			],
		]);
		const session = new ChatSession(null);
		await startGuidance('Save it', guide, session);
		await settle();
		expect(lines(session).at(-1)).toBe('assistant: 🧭 Press Save.');
		expect(spoken()).toEqual(['Press Save.']);
		// "Save as…" contains the label right where the model pointed; the exact box lies too far.
		const [point] = shell.argsOf('pointer');
		expect(point!.x).toBeCloseTo(100 + (0.45 + (0.1 * 2) / 7) * 1000);
		expect(guidanceState.task).toBeNull();
		expect(shell.argsOf('recorder_set').at(-1)).toEqual({ interval: 8 });
		shell.emit('screen-changed', 4);
		await vi.advanceTimersByTimeAsync(5_000);
		expect(requests).toHaveLength(1);
	});

	it('keeps one screenshot and at most 8 messages, starting with the user', async () => {
		model('Next.');
		const session = new ChatSession(null);
		await startGuidance('A long task', guide, session);
		for (let i = 0; i < 5; i++) {
			await vi.advanceTimersByTimeAsync(5_000);
			shell.emit('screen-changed', i);
		}
		await vi.advanceTimersByTimeAsync(5_000);
		const window = coachMessages();
		expect(window).toHaveLength(8);
		expect(window[0]!.role).toBe('user');
		const images = window.flatMap((m) => m.content.filter((b) => b.type === 'image'));
		expect(images).toHaveLength(1);
		expect(window.at(-2)!.content).toContainEqual({ type: 'image', source: expect.anything() });
		expect(
			requests
				.at(-1)!
				.messages.flatMap((m) => m.content)
				.filter((b) => b.text === '(older screenshot)'),
		).toHaveLength(3);
	});

	it('reports a failed step and tries again on the next change', async () => {
		model(new Error('the model is busy'), 'Click File.');
		const session = new ChatSession(null);
		await startGuidance('Save it', guide, session);
		await settle();
		expect(lines(session).at(-1)).toBe('info: Guidance: Error: the model is busy');
		expect(guidanceState.task).toBe('Save it');
		shell.emit('screen-changed', 1);
		await vi.advanceTimersByTimeAsync(4_000);
		expect(lines(session).at(-1)).toBe('assistant: 🧭 Click File.');
	});

	it('lets a step that outlives its guidance reach the chat, but not the pointer or the voice', async () => {
		let answer!: (value: unknown) => void;
		vi.spyOn(serverApi, 'claude').mockImplementation(
			() => new Promise((resolve) => (answer = resolve)),
		);
		const session = new ChatSession(null);
		await startGuidance('Save it', guide, session);
		await settle();
		await stopGuidance();
		const hidden = shell.argsOf('pointer_hide').length;
		answer({ content: [{ type: 'text', text: 'Click Save. POINT[x=0.5; y=0.5]' }] });
		await settle();
		expect(lines(session).at(-1)).toBe('assistant: 🧭 Click Save.');
		expect(shell.argsOf('pointer')).toEqual([]);
		expect(shell.argsOf('pointer_hide').length).toBe(hidden);
		expect(spoken()).toEqual([]);
	});

	it.each(['Click Save. POINT[screen=1; x=0.1; y=0.1]', 'Click Save.'])(
		"leaves a new run's pointer up when the run before answers late: %s",
		async (late) => {
			const answers: ((value: unknown) => void)[] = [];
			vi.spyOn(serverApi, 'claude').mockImplementation(
				() => new Promise((resolve) => answers.push(resolve)),
			);
			const say = (text: string) => ({ content: [{ type: 'text', text }] });
			const session = new ChatSession(null);
			await startGuidance('Save it', guide, session);
			await settle();
			await startGuidance('Print it', guide, session);
			await settle();
			answers[1]!(say('Click Print. POINT[screen=1; x=0.5; y=0.5]'));
			await settle();
			expect(shell.argsOf('pointer')).toEqual([{ x: 600, y: 400 }]);
			const hidden = shell.argsOf('pointer_hide').length;
			answers[0]!(say(late));
			await settle();
			expect(shell.argsOf('pointer')).toHaveLength(1);
			expect(shell.argsOf('pointer_hide')).toHaveLength(hidden);
			expect(lines(session).at(-1)).toBe('assistant: 🧭 Click Save.');
		},
	);
});

describe('the pointer', () => {
	beforeEach(async () => {
		await screenBlocks(100);
		shell.calls = [];
	});

	it.each([
		['screen=2; text=""; x=0.5; y=0.5', null],
		['screen=1; text=""', null],
		['screen=1; text=""; x=0.25; y=0.5', [100 + 250, 400]],
		['x=1.7; y=0.5', [100 + 1000, 400]],
		['x=0.5; y=-0.2', null],
		['screen=1; x=1.2.3; y=0.5', null],
		['text="Box x=2"; x=0.1; y=0.1', [100 + 100, 80]],
		['text="Nowhere"', null],
		['TEXT = "nowhere" ; X = 0.5 ; Y = 0.5', [100 + 500, 400]],
	])('places POINT[%s] at %j', async (inside, at) => {
		await placePointer(inside);
		if (at === null) {
			expect(shell.argsOf('pointer')).toEqual([]);
			expect(shell.argsOf('pointer_hide')).toHaveLength(1);
		} else {
			expect(shell.argsOf('pointer')).toEqual([{ x: at[0], y: at[1] }]);
		}
	});

	it('needs a screen of a known size', async () => {
		shell.answer('screen_now', [screen(0, 0)]);
		await screenBlocks(100);
		await placePointer('x=0.5; y=0.5');
		expect(shell.argsOf('pointer_hide')).toHaveLength(1);
	});

	const boxes: TextBox[] = [
		['Save', 0.1, 0.1, 0.1, 0.05],
		['Save as copy', 0.5, 0.5, 0.3, 0.05],
		['Sign-in', 0.8, 0.8, 0.1, 0.05],
		['Café', 0.2, 0.8, 0.1, 0.05],
	];
	it.each([
		['Save', [0.15, 0.125], [0.15, 0.125]],
		// Nearer by more than 0.3 plus the length penalty: the longer box wins.
		['Save', [0.55, 0.525], [0.5 + (0.3 * 2) / 12, 0.525]],
		['sign in', [0.5, 0.5], [0.85, 0.825]],
		['CAFE\u0301', [0.5, 0.5], [0.25, 0.825]],
		['Print', [0.5, 0.5], null],
		['!!', [0.5, 0.5], null],
	])('matches the label %j near %j', (label, near, point) => {
		const found = matchTextBox(label, boxes, near as [number, number]);
		if (point === null) expect(found).toBeNull();
		else {
			expect(found![0]).toBeCloseTo(point[0]!);
			expect(found![1]).toBeCloseTo(point[1]!);
		}
	});
});
