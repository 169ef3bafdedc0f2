// The page's voice: what is read aloud, speech, push-to-talk, always-listening and the hot keys.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { type ChatSession, sessionFor } from '../agent';
import { setLanguage } from '../bridge';
import { serverApi, ServerError } from '../server';
import { makeBot, settingsState, team } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { stopEverything } from './controls';
import { guidanceState } from './guidance.svelte';
import { hotkeyState, registerHotkeys } from './hotkeys.svelte';
import { wavTake } from '../test/wav';
import { cleanForSpeech, guessSpeechLanguage, isSilentTake } from './speech';
import {
	speakAloud,
	stopAmbient,
	stopSpeaking,
	toggleAmbient,
	toggleTalk,
	voiceState,
} from './voice.svelte';

const wav = wavTake;
const voiced = wav(Array.from({ length: 8_000 }, (_, i) => Math.round(3_000 * Math.sin(i / 5))));
const quiet = wav(Array.from({ length: 8_000 }, (_, i) => (i % 2 ? 20 : -20)));
const bytesOf = (base64: string) => Uint8Array.from(atob(base64), (c) => c.charCodeAt(0));

function deferred<T>() {
	let resolve!: (value: T) => void;
	let reject!: (reason: unknown) => void;
	const promise = new Promise<T>((yes, no) => {
		resolve = yes;
		reject = no;
	});
	return { promise, resolve, reject };
}

const flush = async () => {
	for (let i = 0; i < 20; i++) await Promise.resolve();
	await new Promise((done) => setTimeout(done, 0));
};

let shell: FakeShell;
let played: HTMLMediaElement[];
const asa = makeBot('Ása', 'bot', '#0a84ff', 'You help.');
const infoLines = (session: ChatSession) =>
	session.lines.filter((line) => line.role === 'info').map((line) => line.text);

beforeEach(async () => {
	localStorage.clear();
	shell = installFakeShell();
	shell.answer('permissions', { screen: true, accessibility: true, microphone: true });
	team.adminBots = [];
	team.bots = [asa];
	team.mainId = asa.id;
	settingsState.speechRate = 1;
	settingsState.sttLanguage = '';
	settingsState.replyOnlyWhenNamed = false;
	settingsState.readAloud = false;
	played = [];
	vi.spyOn(HTMLMediaElement.prototype, 'play').mockImplementation(function (
		this: HTMLMediaElement,
	) {
		played.push(this);
		return Promise.resolve();
	});
	vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
	URL.createObjectURL = vi.fn(() => 'blob:speech');
	URL.revokeObjectURL = vi.fn();
	await stopAmbient();
	stopSpeaking();
	Object.assign(voiceState, { listening: false, error: null });
	sessionFor(asa).lines = [];
	sessionFor(asa).busy = false;
	shell.calls = [];
});
afterEach(() => {
	vi.restoreAllMocks();
});

describe('what is read aloud', () => {
	it.each([
		[
			'## Plan for today\n- **Mail** first\nSee [the docs](https://x.example/a) now',
			'Plan for today\nMail first\nSee the docs now',
		],
		['```js\nlet a = 1;\n```', ''],
		['Run `make` then *relax*', 'Run make then relax'],
		['Steps:\n\n  • one\n- two', 'Steps:\none\ntwo'],
	])('cleans %j', (text, spoken) => {
		expect(cleanForSpeech(text)).toBe(spoken);
	});

	it.each([
		['ég er hér', 'is'],
		['I think the plan is good and ready', 'en'],
		['ÞETTA ER GOTT', 'is'],
		['Hann fór og kom', 'is'],
		['Það er ekki satt', 'is'],
		['blog post', 'en'],
		['This is not ógn', 'en'],
	])('guesses the language of %j', (text, lang) => {
		expect(guessSpeechLanguage(text)).toBe(lang);
	});

	it.each([
		[voiced, false],
		[quiet, true],
		[wav([]), true],
		[btoa('not a wave file at all'), false],
	])('judges a take silent or not (%#)', (take, silent) => {
		expect(isSilentTake(bytesOf(take))).toBe(silent);
	});
});

describe('speech', () => {
	it.each([
		[2.5, 2],
		[0.3, 0.5],
		[1.25, 1.25],
	])('plays at rate %d as %d, muting the detection while it speaks', async (rate, expected) => {
		settingsState.speechRate = rate;
		const speech = vi.spyOn(serverApi, 'speech').mockResolvedValue(new Blob(['mp3']));
		await speakAloud('  Góðan dag  ', asa);
		expect(speech).toHaveBeenCalledWith('Góðan dag', 'female', 'is');
		expect(played).toHaveLength(1);
		expect(played[0]!.playbackRate).toBe(expected);
		expect(voiceState.speaking).toBe(true);
		expect(shell.argsOf('audio_mute').at(-1)).toEqual({ muted: true });
		played[0]!.dispatchEvent(new Event('ended'));
		expect(voiceState.speaking).toBe(false);
		expect(shell.argsOf('audio_mute').at(-1)).toEqual({ muted: false });
	});

	it('leaves playing speech alone for a reply that is only code', async () => {
		const speech = vi.spyOn(serverApi, 'speech').mockResolvedValue(new Blob(['mp3']));
		await speakAloud('Hello there', asa);
		await speakAloud('```\nls -la\n```', asa);
		expect(speech).toHaveBeenCalledTimes(1);
		expect(voiceState.speaking).toBe(true);
	});

	it('never starts speech whose request was on its way when stopped', async () => {
		const answer = deferred<Blob>();
		vi.spyOn(serverApi, 'speech').mockReturnValue(answer.promise);
		const speaking = speakAloud('A long answer', asa);
		stopSpeaking();
		answer.resolve(new Blob(['mp3']));
		await speaking;
		expect(played).toHaveLength(0);
		expect(voiceState.speaking).toBe(false);
	});

	it('plays the overlapping answer whose audio arrives last', async () => {
		const first = deferred<Blob>();
		const second = deferred<Blob>();
		vi.spyOn(serverApi, 'speech')
			.mockReturnValueOnce(first.promise)
			.mockReturnValueOnce(second.promise);
		const a = speakAloud('first', asa);
		const b = speakAloud('second', asa);
		second.resolve(new Blob(['2']));
		await b;
		first.resolve(new Blob(['1']));
		await a;
		expect(played).toHaveLength(2);
		expect(HTMLMediaElement.prototype.pause).toHaveBeenCalledTimes(1);
		expect(voiceState.speaking).toBe(true);
	});

	it('reports a failure once, without throwing, and unmutes', async () => {
		vi.spyOn(serverApi, 'speech').mockRejectedValue(new ServerError('Speech is down.'));
		await expect(speakAloud('Hello', asa)).resolves.toBeUndefined();
		expect(voiceState.error).toBe('Speech is down.');
		expect(voiceState.speaking).toBe(false);
		vi.mocked(HTMLMediaElement.prototype.play).mockRejectedValue(
			new DOMException('play() needs a user gesture', 'NotAllowedError'),
		);
		vi.spyOn(serverApi, 'speech').mockResolvedValue(new Blob(['mp3']));
		await speakAloud('Hello', asa);
		expect(voiceState.error).toBe('play() needs a user gesture');
		expect(voiceState.speaking).toBe(false);
		expect(shell.argsOf('audio_mute').at(-1)).toEqual({ muted: false });
	});
});

describe('push-to-talk', () => {
	it('records a take, transcribes it with the bot as hint and sends it as spoken', async () => {
		settingsState.sttLanguage = 'is';
		const transcribe = vi.spyOn(serverApi, 'transcribe').mockResolvedValue('Hvað er klukkan?');
		const ask = vi.spyOn(sessionFor(asa), 'ask').mockResolvedValue(null);
		shell.answer('audio_push_stop', voiced);
		await toggleTalk();
		expect(voiceState.listening).toBe(true);
		await toggleTalk();
		expect(voiceState.listening).toBe(false);
		expect(transcribe).toHaveBeenCalledWith(voiced, 'is', 'Ása');
		expect(ask).toHaveBeenCalledWith('Hvað er klukkan?', asa, { spoken: true });
	});

	it.each([
		['no take (too short)', null, 'Hello'],
		['a silent take', quiet, 'Hello'],
		['an empty transcript', voiced, '  '],
	])('sends nothing and says nothing for %s', async (_, take, transcript) => {
		const transcribe = vi.spyOn(serverApi, 'transcribe').mockResolvedValue(transcript);
		const ask = vi.spyOn(sessionFor(asa), 'ask');
		shell.answer('audio_push_stop', take);
		await toggleTalk();
		await toggleTalk();
		expect(transcribe).toHaveBeenCalledTimes(take === voiced ? 1 : 0);
		expect(ask).not.toHaveBeenCalled();
		expect(sessionFor(asa).lines).toEqual([]);
	});

	it('says what failed in the chat', async () => {
		shell.reject('audio_push_start', 'No microphone found');
		await toggleTalk();
		expect(voiceState.listening).toBe(false);
		shell.answer('audio_push_start', null).answer('audio_push_stop', voiced);
		vi.spyOn(serverApi, 'transcribe').mockRejectedValue(
			new ServerError('Speech recognition is off.'),
		);
		await toggleTalk();
		await toggleTalk();
		expect(infoLines(sessionFor(asa))).toEqual([
			'No microphone found',
			'Error: Speech recognition is off.',
		]);
	});

	it('switches always-listening off instead of starting a take', async () => {
		await toggleAmbient();
		expect(voiceState.ambient).toBe(true);
		await toggleTalk();
		expect(voiceState.ambient).toBe(false);
		expect(shell.argsOf('audio_push_start')).toEqual([]);
	});

	it('keeps recording through stop-everything, which stops speech and guidance', async () => {
		vi.spyOn(serverApi, 'speech').mockResolvedValue(new Blob(['mp3']));
		await toggleTalk();
		await speakAloud('Hello', asa);
		guidanceState.task = 'Make a table';
		await stopEverything();
		expect(voiceState.listening).toBe(true);
		expect(voiceState.speaking).toBe(false);
		expect(guidanceState.task).toBeNull();
		expect(shell.argsOf('overlay')).toEqual([{ text: null }]);
		expect(shell.argsOf('audio_push_stop')).toEqual([]);
	});
});

describe('always-listening', () => {
	function scriptedAsk(session: ChatSession) {
		const asks: { text: string; done: ReturnType<typeof deferred<string | null>> }[] = [];
		vi.spyOn(session, 'ask').mockImplementation((text) => {
			const done = deferred<string | null>();
			asks.push({ text, done });
			session.busy = true;
			return done.promise.finally(() => (session.busy = false));
		});
		return asks;
	}

	it('transcribes utterances, drops failures and short ones, and asks as heard in the room', async () => {
		const session = sessionFor(asa);
		const asks = scriptedAsk(session);
		const transcripts: Record<string, string | Error> = {
			[voiced]: 'Turn the lights on',
		};
		const transcribe = vi
			.spyOn(serverApi, 'transcribe')
			.mockImplementationOnce(async () => 'a')
			.mockImplementationOnce(async () => {
				throw new Error('offline');
			})
			.mockImplementation(async (take) => transcripts[take] as string);
		await toggleAmbient();
		expect(infoLines(session)).toEqual([
			'🎙 Always-listening is on — I hear everything and reply when it makes sense.',
		]);
		shell.emit('hearing', true);
		expect(voiceState.hearing).toBe(true);
		shell.emit('utterance', voiced);
		shell.emit('utterance', voiced);
		shell.emit('utterance', quiet);
		shell.emit('utterance', voiced);
		await flush();
		expect(transcribe).toHaveBeenCalledTimes(3);
		expect(transcribe).toHaveBeenCalledWith(voiced, '', 'Ása');
		expect(asks.map((ask) => ask.text)).toEqual(['Turn the lights on']);
		expect(vi.mocked(session.ask).mock.calls[0]![2]).toEqual({ spoken: true, mode: 'ambient' });
	});

	it('joins what is heard during its own ask into one, and waits out a typed one', async () => {
		const session = sessionFor(asa);
		const asks = scriptedAsk(session);
		const heard = ['one', 'two', 'three', 'four', 'five'];
		vi.spyOn(serverApi, 'transcribe').mockImplementation(async () => heard.shift()!);
		await toggleAmbient();
		shell.emit('utterance', voiced);
		await flush();
		shell.emit('utterance', voiced);
		shell.emit('utterance', voiced);
		await flush();
		asks[0]!.done.resolve('ok');
		await flush();
		expect(asks.map((ask) => ask.text)).toEqual(['one', 'two three']);
		asks[1]!.done.resolve('ok');
		await flush();

		// A typed message keeps the session busy: heard text waits for the next heard text.
		const typed = session.ask('typed', asa);
		shell.emit('utterance', voiced);
		await flush();
		asks[2]!.done.resolve('ok');
		await typed;
		await flush();
		expect(asks).toHaveLength(3);
		shell.emit('utterance', voiced);
		await flush();
		expect(asks.map((ask) => ask.text)).toEqual(['one', 'two three', 'typed', 'four five']);
	});

	it.each([
		['Asa, what time is it?', true],
		['ÁSA what time is it', true],
		['what time is it', false],
	])('with reply-only-when-named, %j is sent: %s', async (transcript, sent) => {
		settingsState.replyOnlyWhenNamed = true;
		const session = sessionFor(asa);
		const asks = scriptedAsk(session);
		vi.spyOn(serverApi, 'transcribe').mockResolvedValue(transcript);
		await toggleAmbient();
		shell.emit('utterance', voiced);
		await flush();
		expect(asks.length).toBe(sent ? 1 : 0);
		expect(infoLines(session).includes(`👂 ${transcript}`)).toBe(!sent);
	});

	it('does not take d for ð in a name', async () => {
		const hildur = makeBot('Hallgerður', 'bot', '#0a84ff', 'You help.');
		team.bots = [hildur];
		team.mainId = hildur.id;
		settingsState.replyOnlyWhenNamed = true;
		const session = sessionFor(hildur);
		const asks = scriptedAsk(session);
		vi.spyOn(serverApi, 'transcribe').mockResolvedValue('hallgerdur are you there');
		await toggleAmbient();
		shell.emit('utterance', voiced);
		await flush();
		expect(asks).toHaveLength(0);
		await stopAmbient();
	});

	it('stops listening even when the back end fails to stop', async () => {
		const transcribe = vi.spyOn(serverApi, 'transcribe').mockResolvedValue('hello there');
		await toggleAmbient();
		shell.emit('hearing', true);
		shell.reject('audio_ambient_stop', 'device gone');
		await toggleAmbient();
		expect(voiceState.ambient).toBe(false);
		expect(voiceState.hearing).toBe(false);
		expect(shell.handlers.get('utterance')?.size ?? 0).toBe(0);
		expect(shell.handlers.get('hearing')?.size ?? 0).toBe(0);
		shell.emit('utterance', voiced);
		await flush();
		expect(transcribe).not.toHaveBeenCalled();
		expect(infoLines(sessionFor(asa)).at(-1)).toBe('device gone');
	});

	it('reports a failed start and stays off', async () => {
		shell.reject('audio_ambient_start', 'No microphone found');
		await toggleAmbient();
		expect(voiceState.ambient).toBe(false);
		expect(infoLines(sessionFor(asa))).toEqual(['No microphone found']);
	});
});

describe('hot keys', () => {
	it('runs an operation on a press only, and names the keys the desktop holds', async () => {
		shell.answer('plugin:global-shortcut|register', ({ shortcut }: Record<string, unknown>) =>
			shortcut === 'Alt+Shift+Space'
				? null
				: Promise.reject(`${shortcut as string} is held by another program`),
		);
		await registerHotkeys();
		expect(shell.calls.map((call) => call.cmd)).toEqual([
			'plugin:global-shortcut|unregister_all',
			'plugin:global-shortcut|register',
			'plugin:global-shortcut|register',
			'plugin:global-shortcut|register',
		]);
		expect(hotkeyState.failed.map((failed) => failed.shortcut)).toEqual([
			'Alt+Space',
			'Alt+Escape',
		]);
		expect(voiceState.error).toBe(
			'The desktop holds Alt+Space (talk), Alt+Escape (stop everything) for itself, so these keys do nothing in Tolvy. Use the buttons instead.',
		);
		// Only the key the desktop gave may be promised; the notice follows a change of language.
		expect(hotkeyState.held).toEqual(['Alt+Shift+Space']);
		setLanguage('is');
		expect(voiceState.error).toBe(
			'Skjáborðið notar Alt+Space (tala), Alt+Escape (stöðva allt) sjálft, svo þeir lyklar gera ekkert í Tolvy. Notaðu hnappana í staðinn.',
		);
		setLanguage('en');

		shell.emit('global-shortcut', { shortcut: 'Alt+Space', state: 'Released' });
		await flush();
		expect(shell.argsOf('audio_push_start')).toEqual([]);
		shell.emit('global-shortcut', { shortcut: 'Alt+Space', state: 'Pressed' });
		await flush();
		expect(shell.argsOf('audio_push_start')).toEqual([{}]);
		expect(voiceState.listening).toBe(true);
	});
});
