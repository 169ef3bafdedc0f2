import { describe, expect, it, vi } from 'vitest';
import type { Attachment, ChatSession } from '../agent/session.svelte';
import { installFakeShell } from '../test/fake-shell';
import { makeBot } from '../stores/bots.svelte';
import { settingsState } from '../stores/settings.svelte';
import { ComposerState, toggleMemory } from './composer.svelte';

function composer(busy = false) {
	const ask = vi.fn(async () => null);
	const chat = { busy, ask } as unknown as ChatSession;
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
