// A whole turn through the real product server: the page signs up, asks a bot, the server's model
// proxy forwards to a scripted model provider on loopback, the model calls search_memory, the
// back end answers from a frame it holds, and the answer reaches the chat.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer } from 'node:net';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHttpServer, wireShell, type FakeHttpServer } from '../test/fake-world';
import { configureServerClient, creditState, resetServerClient } from '../server';
import { makeBot, signIn, team } from '../stores';
import { installFakeShell } from '../test/fake-shell';
import { ChatSession, type ModelMessage } from './session.svelte';

const binary =
	process.env.TOLVY_SERVER_BIN ??
	path.resolve(import.meta.dirname, '../../build/default/server/tolvy-server');

async function freePort(): Promise<number> {
	const probe = createServer();
	await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
	const { port } = probe.address() as AddressInfo;
	await new Promise((resolve) => probe.close(resolve));
	return port;
}

let provider: FakeHttpServer;
let server: ChildProcess;
let folder: string;
let base: string;

// Built by the build before the page's suites run; a page-only checkout has no server to run.
describe.skipIf(!existsSync(binary))('with the product server', () => {
	beforeAll(async () => {
		provider = await startHttpServer();
		folder = mkdtempSync(path.join(tmpdir(), 'tolvy-agent-'));
		const port = await freePort();
		base = `http://127.0.0.1:${port}`;
		server = spawn(binary, [], {
			env: {
				...Object.fromEntries(
					Object.entries(process.env).filter(([key]) => !key.startsWith('TOLVY_SERVER')),
				),
				TOLVY_SERVER_ADDRESS: '127.0.0.1',
				TOLVY_SERVER_PORT: String(port),
				TOLVY_SERVER_SQLITE_PATH: path.join(folder, 'server.db'),
				TOLVY_SERVER_DATA_FOLDER: folder,
				TOLVY_SERVER_PASSWORD_COST: 'minimal',
				TOLVY_SERVER_MODEL_API_URL: provider.origin,
				TOLVY_SERVER_MODEL_API_KEY: 'test-key',
			},
			stdio: ['ignore', 'ignore', 'inherit'],
		});
		for (let tries = 0; ; tries++) {
			try {
				if ((await fetch(`${base}/v1/config`)).ok) break;
			} catch {
				// Not listening yet.
			}
			if (tries > 200) throw new Error('tolvy-server did not start');
			await new Promise((resolve) => setTimeout(resolve, 50));
		}
	}, 30_000);

	afterAll(async () => {
		if (server && server.exitCode === null) {
			const ended = new Promise((resolve) => server.once('exit', resolve));
			server.kill('SIGTERM');
			await ended;
		}
		await provider?.close();
		if (folder) rmSync(folder, { recursive: true, force: true });
	});

	it('answers a question from a screen found in memory', async () => {
		localStorage.clear();
		const shell = installFakeShell();
		wireShell(shell);
		shell.answer('memory_search', ({ query }: Record<string, unknown>) =>
			String(query).includes('invoice')
				? [
						{
							id: 41,
							ts: 1_741_000_000,
							last_seen: 1_741_000_060,
							app: 'Mail',
							title: 'Invoice 118',
							text: '',
							snippet: 'Total due: 42,500 kr by 3 March',
						},
					]
				: [],
		);
		configureServerClient({ base });
		resetServerClient();
		await signIn('ada@example.com', 'a long enough password', true);

		const asked: ModelMessage[][] = [];
		provider.routes.set('POST /v1/messages', ({ json }) => {
			const messages = (json as { messages: ModelMessage[] }).messages;
			asked.push(messages);
			const usage = { input_tokens: 1000, output_tokens: 100 };
			if (asked.length === 1) {
				return {
					body: {
						role: 'assistant',
						content: [
							{
								type: 'tool_use',
								id: 'toolu_1',
								name: 'search_memory',
								input: { query: 'invoice' },
							},
						],
						stop_reason: 'tool_use',
						usage,
					},
				};
			}
			const result = JSON.stringify(messages.at(-1)!.content);
			const total = /Total due: ([\d,]+ kr)/.exec(result)?.[1] ?? 'nothing';
			return {
				body: {
					role: 'assistant',
					content: [{ type: 'text', text: `The invoice comes to ${total}.` }],
					stop_reason: 'end_turn',
					usage,
				},
			};
		});

		const bot = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
		team.adminBots = [];
		team.bots = [bot];
		team.mainId = bot.id;
		const before = creditState.credits;
		const session = new ChatSession(bot.id);
		expect(await session.ask('How much was the invoice?', bot)).toBe(
			'The invoice comes to 42,500 kr.',
		);
		expect(session.lines.map((line) => line.text)).toEqual([
			'How much was the invoice?',
			'🔎 Searching memory: invoice',
			'The invoice comes to 42,500 kr.',
		]);
		expect(asked).toHaveLength(2);
		expect(shell.argsOf('memory_search')[0]).toMatchObject({ query: 'invoice', limit: 15 });
		expect(creditState.credits!).toBeLessThan(before!);
	}, 30_000);
});
