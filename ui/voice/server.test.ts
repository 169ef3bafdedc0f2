// The voice road through the real product server: a heard utterance goes to the speech-to-text
// provider (a stand-in on loopback), the bot answers through the model proxy, and the answer is
// read aloud; without a speech provider the server speaks with espeak-ng itself and says plainly
// that it can't transcribe.
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { sessionFor, setAgentHooks } from '../agent';
import { startHttpServer, wireShell, type FakeHttpServer } from '../test/fake-world';
import { configureServerClient, resetServerClient } from '../server';
import { makeBot, settingsState, signIn, team } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { existsSync } from 'node:fs';
import { binary, startProductServer, type ProductServer } from '../test/browser/product-server';
import { wavTake } from '../test/wav';
import { speakAloud, stopAmbient, toggleAmbient, toggleTalk, voiceState } from './voice.svelte';

/** Half a second of a 440 Hz tone. */
const toneTake = () =>
	wavTake(
		Array.from({ length: 8_000 }, (_, i) =>
			Math.round(8_000 * Math.sin((2 * Math.PI * 440 * i) / 16_000)),
		),
	);

/** An MP3 stream opens with an ID3 tag or a frame sync. */
function isMp3(bytes: Uint8Array): boolean {
	const tagged = bytes[0] === 0x49 && bytes[1] === 0x44 && bytes[2] === 0x33;
	return tagged || (bytes[0] === 0xff && (bytes[1]! & 0xe0) === 0xe0);
}

let provider: FakeHttpServer;
let withProvider: ProductServer;
let plain: ProductServer;
let shell: FakeShell;
let blobs: Blob[];
const ada = makeBot('Ása', 'bot', '#0a84ff', 'You help.');

async function signedIn(server: ProductServer, email: string) {
	shell = installFakeShell();
	wireShell(shell);
	configureServerClient({ base: server.origin });
	resetServerClient();
	await signIn(email, 'a long enough password', true);
}

// Built by the build before the page's suites run; a page-only checkout has no server to run.
const haveServer = existsSync(binary);

describe.skipIf(!haveServer)('with the product server', () => {
	beforeAll(async () => {
		provider = await startHttpServer();
		const model = {
			TOLVY_SERVER_MODEL_API_URL: provider.origin,
			TOLVY_SERVER_MODEL_API_KEY: 'test-key',
		};
		[withProvider, plain] = await Promise.all([
			startProductServer({
				...model,
				TOLVY_SERVER_OPENAI_API_URL: provider.origin,
				TOLVY_SERVER_OPENAI_API_KEY: 'speech-key',
			}),
			startProductServer(model),
		]);
	}, 60_000);

	afterAll(async () => {
		await Promise.all([withProvider?.stop(), plain?.stop()]);
		await provider?.close();
	});

	beforeEach(async () => {
		// Listening left on by an earlier case; the page stops listening whatever the shell says.
		await stopAmbient().catch(() => {});
		setAgentHooks({ speakAloud });
		localStorage.clear();
		team.adminBots = [];
		team.bots = [ada];
		team.mainId = ada.id;
		settingsState.readAloud = true;
		settingsState.speechRate = 1;
		blobs = [];
		URL.createObjectURL = vi.fn((blob: Blob) => {
			blobs.push(blob);
			return 'blob:speech';
		});
		URL.revokeObjectURL = vi.fn();
		vi.spyOn(HTMLMediaElement.prototype, 'play').mockResolvedValue();
		vi.spyOn(HTMLMediaElement.prototype, 'pause').mockImplementation(() => {});
		provider.routes.set('POST /v1/messages', () => ({
			body: {
				role: 'assistant',
				content: [{ type: 'text', text: "It's ten past nine." }],
				stop_reason: 'end_turn',
				usage: { input_tokens: 100, output_tokens: 10 },
			},
		}));
	});

	it('answers a heard question and reads the answer aloud', async () => {
		await signedIn(withProvider, 'ada@example.com');
		provider.routes.set('POST /v1/audio/transcriptions', () => ({
			body: { text: 'Ása, what time is it?' },
		}));
		provider.routes.set('POST /v1/audio/speech', () => ({
			type: 'audio/mpeg',
			bytes: Buffer.from([0xff, 0xfb, 0x90, 0x64, 0, 0, 0, 0]),
		}));
		const session = sessionFor(ada);
		await toggleAmbient();
		shell.emit('utterance', toneTake());
		await vi.waitFor(() => expect(HTMLMediaElement.prototype.play).toHaveBeenCalled(), {
			timeout: 20_000,
		});
		expect(provider.log).toContain('POST /v1/audio/transcriptions');
		expect(session.lines.map((line) => `${line.role}: ${line.text}`).slice(-2)).toEqual([
			'user: Ása, what time is it?',
			"assistant: It's ten past nine.",
		]);
		expect(shell.argsOf('audio_mute')).toContainEqual({ muted: true });
	}, 30_000);

	it('speaks with espeak-ng when no speech provider is set up, and says it cannot transcribe', async () => {
		await signedIn(plain, 'bea@example.com');
		for (const [text, voice] of [
			['Góðan daginn, þetta er Tolvy.', 'male'],
			['Hello, this is Tolvy.', 'female'],
		]) {
			await speakAloud(text!, { ...ada, voice: voice! });
			expect(voiceState.error).toBeNull();
			const sound = new Uint8Array(await blobs.at(-1)!.arrayBuffer());
			expect(sound.length).toBeGreaterThan(1_000);
			expect(isMp3(sound)).toBe(true);
		}

		shell.answer('audio_push_stop', toneTake());
		await toggleTalk();
		await toggleTalk();
		expect(sessionFor(ada).lines.at(-1)?.text).toBe(
			"Error: Speech recognition isn't set up on this server.",
		);
	}, 30_000);
});
