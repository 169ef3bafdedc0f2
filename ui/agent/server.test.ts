// A whole turn through the real product server: the page signs up, asks a bot, the server's model
// proxy forwards to a scripted model provider on loopback, the model calls search_memory, the
// back end answers from a frame it holds, and the answer reaches the chat.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { startHttpServer, wireShell, type FakeHttpServer } from '../connections/testing';
import { configureServerClient, creditState, resetServerClient } from '../server/client.svelte';
import { signIn } from '../stores/account.svelte';
import { makeBot, team } from '../stores/bots.svelte';
import { installFakeShell } from '../test/fake-shell';
import { haveServer, startProductServer, type ProductServer } from '../test/product-server';
import { ChatSession, type ModelMessage } from './session.svelte';

let provider: FakeHttpServer;
let server: ProductServer;

// Built by the build before the page's suites run; a page-only checkout has no server to run.
describe.skipIf(!haveServer)('with the product server', () => {
	beforeAll(async () => {
		provider = await startHttpServer();
		server = await startProductServer({
			TOLVY_SERVER_MODEL_API_URL: provider.origin,
			TOLVY_SERVER_MODEL_API_KEY: 'test-key',
		});
	}, 30_000);

	afterAll(async () => {
		await server?.stop();
		await provider?.close();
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
		configureServerClient({ base: server.base });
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
