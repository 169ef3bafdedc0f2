import { describe, expect, it, vi } from 'vitest';
import type { Attachment, ChatSession } from '../agent/session.svelte';
import { installFakeShell } from '../test/fake-shell';
import { makeBot } from '../stores/bots.svelte';
import { settingsState } from '../stores/settings.svelte';
import { serverApi } from '../server/client.svelte';
import { guidanceState, stopGuidance } from '../voice';
import { ComposerState, toggleMemory } from './composer.svelte';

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
