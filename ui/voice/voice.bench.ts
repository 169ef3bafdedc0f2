// The page's share of voice latency. From the end of an utterance (the back end's event) to the
// speech-to-text request leaving the page, for a 3-second take (target: under 150 ms); and from an
// answer's arrival to its first audio through the real product server's espeak-ng speech, for a
// 200-character answer (target: under 400 ms).
// Run: npx vitest bench --run voice/voice.bench.ts (the second needs build/default/server/tolvy-server).
import { afterAll, bench, describe } from 'vitest';
import { wireShell } from '../test/fake-world';
import { configureServerClient, resetServerClient, shellFetch, type ShellFetch } from '../server';
import { makeBot, signIn, team } from '../stores';
import { installFakeShell } from '../test/fake-shell';
import { existsSync } from 'node:fs';
import { binary, startProductServer } from '../test/browser/product-server';
import { wavTake } from '../test/wav';
import { speakAloud, stopSpeaking, toggleAmbient } from './voice.svelte';

const bot = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
team.bots = [bot];
team.mainId = bot.id;

// Quiet at first, as speech often starts: the silence check reads far into the take.
function take(seconds: number): string {
	const samples = 16_000 * seconds;
	return wavTake(
		Array.from({ length: samples }, (_, i) =>
			Math.round((i > samples / 2 ? 6_000 : 40) * Math.sin(i / 7)),
		),
	);
}

const answer =
	'Your next meeting is with the design team at half past two in the small room. I moved the budget review to Thursday morning and sent everyone the new agenda.';
const spoken = answer.repeat(2).slice(0, 200);

describe('always-listening', async () => {
	const shell = installFakeShell();
	let left: (() => void) | null = null;
	const fetcher: ShellFetch = async () => {
		left?.();
		return {
			status: 200,
			headers: [],
			bytes: async () => new TextEncoder().encode('{"text":""}'),
		};
	};
	await toggleAmbient();
	const utterance = take(3);

	bench('utterance event → v1/stt request leaves (3 s take)', async () => {
		// Both suites are set up before either runs: each names its own way out.
		configureServerClient({ fetch: fetcher });
		const leaving = new Promise<void>((resolve) => (left = resolve));
		shell.emit('utterance', utterance);
		await leaving;
	});
});

// Built by the build before the page's suites run; a page-only checkout has no server to run.
const haveServer = existsSync(binary);

describe.skipIf(!haveServer)('read-aloud', async () => {
	const server = haveServer ? await startProductServer({}) : null;
	afterAll(() => server?.stop());
	if (!server) return;
	const shell = installFakeShell();
	wireShell(shell);
	configureServerClient({ base: server.origin });
	resetServerClient();
	await signIn('bench@example.com', 'a long enough password', true);
	URL.createObjectURL = () => 'blob:speech';
	URL.revokeObjectURL = () => {};
	let started: (() => void) | null = null;
	HTMLMediaElement.prototype.play = async () => started?.();
	HTMLMediaElement.prototype.pause = () => {};

	bench(
		'answer → first audio, espeak-ng (200 characters)',
		async () => {
			configureServerClient({ base: server.origin, fetch: shellFetch });
			const playing = new Promise<void>((resolve) => (started = resolve));
			await speakAloud(spoken, bot);
			await playing;
			stopSpeaking();
		},
		{ iterations: 20 },
	);
});
