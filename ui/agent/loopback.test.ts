// A whole turn over real HTTP: the page's server client and the shell's HTTP component carry the
// requests to a scripted model on loopback, and the memory search answers from a known frame.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { startHttpServer, wireShell, type FakeHttpServer } from '../connections/testing';
import {
	configureServerClient,
	creditState,
	resetServerClient,
	serverBase,
} from '../server/client.svelte';
import { shellFetch } from '../server/http';
import { makeBot, team } from '../stores/bots.svelte';
import { installFakeShell } from '../test/fake-shell';
import { ChatSession, type ModelMessage } from './session.svelte';

let model: FakeHttpServer;

beforeEach(async () => {
	localStorage.clear();
	model = await startHttpServer();
	configureServerClient({ base: model.origin, fetch: shellFetch });
	resetServerClient();
});
afterEach(async () => {
	configureServerClient({ base: serverBase });
	await model.close();
});

it('asks a bot, which searches memory through the back end and answers from the frame found', async () => {
	const shell = installFakeShell();
	wireShell(shell).secrets.set('session', 'tok-1');
	shell.answer('memory_search', ({ query }: Record<string, unknown>) =>
		query === 'invoice'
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
	const bot = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
	team.adminBots = [];
	team.bots = [bot];
	team.mainId = bot.id;

	const seen: { messages: ModelMessage[]; purpose: string }[] = [];
	model.routes.set('POST /v1/claude', ({ json }) => {
		const request = json as { messages: ModelMessage[]; purpose: string };
		seen.push(request);
		if (seen.length === 1) {
			return {
				body: {
					content: [
						{ type: 'tool_use', id: 'toolu_1', name: 'search_memory', input: { query: 'invoice' } },
					],
					stop_reason: 'tool_use',
				},
			};
		}
		const result = request.messages.at(-1)!.content[0]!;
		const total = /Total due: ([\d,]+ kr)/.exec(String(result.content))?.[1] ?? 'nothing';
		return {
			body: {
				content: [{ type: 'text', text: `The invoice comes to ${total}.` }],
				stop_reason: 'end_turn',
			},
		};
	});

	const session = new ChatSession(bot.id);
	expect(await session.ask('How much was the invoice?', bot)).toBe(
		'The invoice comes to 42,500 kr.',
	);
	expect(session.lines.map((line) => line.text)).toEqual([
		'How much was the invoice?',
		'🔎 Searching memory: invoice',
		'The invoice comes to 42,500 kr.',
	]);
	expect(seen.map((request) => request.purpose)).toEqual(['chat', 'chat']);
	expect(seen[1]!.messages.map((message) => message.role)).toEqual(['user', 'assistant', 'user']);
});
