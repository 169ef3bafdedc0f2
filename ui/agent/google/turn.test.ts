// A whole turn over real HTTP: a scripted model on loopback searches the user's mail and calendar,
// the page fetches a token from the product server and calls the stand-in of Google, and the
// bot's answer names what the stand-in holds.
import { afterEach, beforeEach, expect, it } from 'vitest';
import { startHttpServer, wireShell, type FakeHttpServer } from '../../test/fake-world';
import { configureServerClient, resetServerClient, serverBase, shellFetch } from '../../server';
import { accountState, makeBot, team } from '../../stores';
import { installFakeShell } from '../../test/fake-shell';
import { ChatSession, type ModelMessage } from '../session.svelte';
import { clearGoogleTokens, configureGoogleHosts, resetGoogleHosts } from '.';

let server: FakeHttpServer;

beforeEach(async () => {
	localStorage.clear();
	server = await startHttpServer();
	configureServerClient({ base: server.origin, fetch: shellFetch });
	configureGoogleHosts(server.origin);
	resetServerClient();
	clearGoogleTokens();
});
afterEach(async () => {
	configureServerClient({ base: serverBase });
	resetGoogleHosts();
	await server.close();
});

it('answers from the mail and the calendar that Google holds', async () => {
	wireShell(installFakeShell()).secrets.set('session', 'tok-1');
	accountState.user = { email: 'user@x.test' };
	accountState.google = {
		configured: true,
		connected: true,
		accounts: [{ id: 'g1', email: 'ann@x.test', services: ['gmail', 'calendar'] }],
		services: [],
	};
	const bot = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
	team.adminBots = [];
	team.bots = [bot];
	team.mainId = bot.id;

	server.routes.set('POST /v1/google/token', ({ json }) => ({
		body: { token: `gt-${(json as { account: string }).account}`, expiresAt: 4_000_000_000 },
	}));
	const bearer = 'Bearer gt-ann@x.test';
	server.routes.set('GET /gmail/v1/users/me/messages', ({ headers }) =>
		headers.authorization === bearer
			? { body: { messages: [{ id: 'm7' }] } }
			: { status: 401, body: {} },
	);
	server.routes.set('GET /gmail/v1/users/me/messages/m7', () => ({
		body: {
			snippet: 'The boiler is fixed.',
			payload: {
				headers: [
					{ name: 'From', value: 'Plumber <p@x.test>' },
					{ name: 'Subject', value: 'Boiler invoice 118' },
				],
			},
		},
	}));
	server.routes.set('GET /calendar/v3/calendars/primary/events', () => ({
		body: {
			items: [
				{
					start: { dateTime: '2025-03-04T09:00:00Z' },
					end: { dateTime: '2025-03-04T10:00:00Z' },
					summary: 'Boiler check',
				},
			],
		},
	}));

	let calls = 0;
	server.routes.set('POST /v1/claude', ({ json }) => {
		calls += 1;
		if (calls === 1) {
			return {
				body: {
					content: [
						{ type: 'tool_use', id: 't1', name: 'gmail_search', input: { query: 'boiler' } },
						{ type: 'tool_use', id: 't2', name: 'calendar_events', input: { from: '2025-03-04' } },
					],
					stop_reason: 'tool_use',
				},
			};
		}
		const results = (json as { messages: ModelMessage[] }).messages.at(-1)!.content;
		const text = results.map((block) => String(block.content)).join('\n');
		const subject = / · from .* · (.*)\n/.exec(text)?.[1] ?? 'no mail';
		const event = / · (Boiler check)/.exec(text)?.[1] ?? 'no event';
		return {
			body: {
				content: [{ type: 'text', text: `You have “${subject}”, and “${event}” is booked.` }],
				stop_reason: 'end_turn',
			},
		};
	});

	const session = new ChatSession(bot.id);
	expect(await session.ask('Anything about the boiler?', bot)).toBe(
		'You have “Boiler invoice 118”, and “Boiler check” is booked.',
	);
	expect(session.lines.map((line) => line.text)).toEqual([
		'Anything about the boiler?',
		'📧 Searching Gmail: boiler',
		'📅 Checking calendar',
		'You have “Boiler invoice 118”, and “Boiler check” is booked.',
	]);
	// One token serves the whole turn.
	expect(server.log.filter((key) => key === 'POST /v1/google/token')).toHaveLength(1);
});
