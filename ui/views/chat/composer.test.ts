// The composer: sending, the guidance compass, and work sent to another computer.
import { describe, expect, it, vi } from 'vitest';
import type { Attachment, ChatSession } from '../../agent';
import { installFakeShell } from '../../test/fake-shell';
import { makeBot, settingsState } from '../../stores';
import { serverApi } from '../../server';
import { guidanceState, stopGuidance } from '../../voice';
import { ComposerState, toggleMemory } from './composer.svelte';
import { type LiveLine, otherComputers, sendRemoteTask } from '../../devices';

vi.mock('../../devices', async (original) => ({
	...(await original<typeof import('../../devices')>()),
	otherComputers: vi.fn(() => []),
	sendRemoteTask: vi.fn(),
}));

function composer(busy = false, lines: { role: string; text: string }[] = []) {
	const ask = vi.fn(async () => null);
	const push = vi.fn();
	const chat = { busy, ask, lines, push } as unknown as ChatSession;
	const state = new ComposerState(makeBot('Ada', 'bot', '#fff', 'You are Ada.'), chat);
	return { state, ask };
}
const image: Attachment = {
	name: 'a.jpg',
	kind: 'image',
	mediaType: 'image/jpeg',
	data: 'AA',
	thumb: 'data:x',
};

describe('sending', () => {
	it('sends nothing for an empty or blank draft with nothing pending', () => {
		const { state, ask } = composer();
		state.draft = '  \n ';
		state.send();
		expect(ask).not.toHaveBeenCalled();
		expect(state.draft).toBe('  \n ');
	});

	it('sends the trimmed text with the attachments and empties draft, pending and the error', () => {
		const { state, ask } = composer();
		state.draft = '  hello \n';
		state.pending.push(image);
		state.attachError = 'old';
		state.send();
		expect(ask).toHaveBeenCalledWith('hello', state.bot, { attachments: [image], shown: 'hello' });
		expect([state.draft, state.pending.length, state.attachError]).toEqual(['', 0, '']);
	});

	it('asks the model to look at attachments sent alone, the line showing only them', () => {
		const { state, ask } = composer();
		state.pending.push(image);
		state.send();
		expect(ask).toHaveBeenCalledWith('Take a look at this.', state.bot, {
			attachments: [image],
			shown: ' ',
		});
	});

	it('shows stop while the bot works with nothing typed, send once something is', () => {
		const { state } = composer(true);
		expect(state.showStop).toBe(true);
		state.draft = 'x';
		expect(state.showStop).toBe(false);
		state.draft = '   ';
		expect(state.showStop).toBe(true);
	});
});

it('pauses screen memory and tells the recorder at once', () => {
	const shell = installFakeShell();
	const before = settingsState.recording;
	toggleMemory();
	expect(settingsState.recording).toBe(!before);
	expect(shell.argsOf('recorder_set')).toEqual([{ running: !before }]);
});

describe('the compass', () => {
	it.each([
		['the draft', 'Make a chart', [], 'Make a chart'],
		[
			'the last user line longer than 3 characters',
			'  ',
			[
				{ role: 'user', text: 'How do I print this?' },
				{ role: 'user', text: 'ok' },
				{ role: 'assistant', text: 'Sure, here is how.' },
			],
			'How do I print this?',
		],
		['nothing: it asks for a task', '', [{ role: 'user', text: 'hi' }], null],
	])('guides with %s', async (_case, draft, lines, task) => {
		installFakeShell().answer('screen_now', []);
		vi.spyOn(serverApi, 'claude').mockResolvedValue({ content: [] });
		const { state } = composer(false, lines);
		state.draft = draft;
		state.toggleGuidance();
		await new Promise((done) => setTimeout(done, 0));
		expect(guidanceState.task).toBe(task);
		if (task === null) expect(vi.mocked(state.chat.push)).toHaveBeenCalledOnce();
		else {
			expect(state.draft).toBe('');
			state.toggleGuidance();
			expect(guidanceState.task).toBeNull();
		}
		await stopGuidance();
	});
});

describe('work on another computer', () => {
	const laptop = { id: 'd2', name: 'Laptop' };
	function working(answer: () => Promise<string>, live: LiveLine[][] = []) {
		vi.mocked(otherComputers).mockReturnValue([laptop]);
		vi.mocked(sendRemoteTask).mockImplementation(async (_to, _body, _bot, onLive) => {
			for (const lines of live) onLive?.(lines);
			return answer();
		});
		const { state, ask } = composer();
		const push = vi.mocked(state.chat.push);
		state.workOn = laptop.id;
		return { state, ask, push };
	}

	it.each([
		{
			case: 'an answer of its own',
			live: [[{ role: 'info', text: '⌨ typing' }]] as LiveLine[][],
			answer: 'Done.',
			pushes: 4, // the user line, "Sent to", the live line, the answer
			last: ['assistant', '**Laptop:** Done.', { local: true }],
		},
		{
			case: 'an answer already relayed live',
			live: [[{ role: 'assistant', text: 'Done.' }]] as LiveLine[][],
			answer: ' Done. ',
			pushes: 3, // the live line was the answer
			last: ['assistant', '**Laptop:** Done.', { local: true }],
		},
	])('sends the text there, relays its live lines and shows $case once', async (c) => {
		const { state, ask, push } = working(async () => c.answer, c.live);
		state.pending.push(image);
		state.draft = ' open the report ';
		state.send();
		await vi.waitFor(() => expect(push.mock.calls.at(-1)).toEqual(c.last));
		await new Promise((resolve) => setTimeout(resolve, 10));
		expect(push).toHaveBeenCalledTimes(c.pushes);
		expect(ask).not.toHaveBeenCalled();
		expect([state.draft, state.pending.length]).toEqual(['', 1]);
		expect(sendRemoteTask).toHaveBeenCalledWith(
			'd2',
			'open the report',
			'Ada',
			expect.any(Function),
		);
		// What the sender shows of the task stays on it.
		expect(push.mock.calls[0]).toEqual(['user', 'open the report', { local: true }]);
		expect(push.mock.calls[1]?.[1]).toContain('Sent to Laptop.');
	});

	it('says the failure with the computer name, and sends attachments alone to this bot', async () => {
		const { state, ask, push } = working(async () => {
			throw new Error('The other computer did not answer.');
		});
		state.draft = 'print it';
		state.send();
		await vi.waitFor(() =>
			expect(push).toHaveBeenLastCalledWith('info', 'Laptop: The other computer did not answer.', {
				local: true,
			}),
		);
		state.pending.push(image);
		state.send();
		expect(ask).toHaveBeenCalledWith('Take a look at this.', state.bot, {
			attachments: [image],
			shown: ' ',
		});
	});

	it('gives the work back to this computer when the chosen one goes offline', () => {
		const { state, ask } = working(async () => '');
		state.keepWorkOnOnline();
		expect(state.workOn).toBe('d2');
		vi.mocked(otherComputers).mockReturnValue([]);
		// Before the view has noticed, a message already goes to this computer's bot.
		state.draft = 'still here';
		state.send();
		expect(ask).toHaveBeenCalledWith('still here', state.bot, {
			attachments: [],
			shown: 'still here',
		});
		state.keepWorkOnOnline();
		expect(state.workOn).toBe('');
		expect(state.workOnComputer).toBeUndefined();
	});
});
