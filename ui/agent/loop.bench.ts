// The loop's own cost per model call: the trimmed history, the system prompt and the tools made
// into the request's JSON bytes, for a long chat of 200 messages with three screenshots.
// Run: npx vitest bench --run agent/loop.bench.ts (target: under 5 ms a call).
import { bench, describe } from 'vitest';
import { connectionsState } from '../connections';
import { accountState, makeBot, team } from '../stores';
import { ChatSession, type ModelMessage } from './session.svelte';

const bot = makeBot(
	'Ari',
	'bot',
	'#0a84ff',
	'You help with everything the user does at the computer.',
);
team.bots = [bot, makeBot('Bea', 'mail', '#ff375f', 'You sort mail.')];
team.mainId = bot.id;
connectionsState.custom = [
	{ id: 'a', name: 'Shop', kind: 'api', url: 'https://api.shop.example', headerName: '' },
	{
		id: 's',
		name: 'web',
		kind: 'ssh',
		url: 'deploy@web',
		headerName: '',
		user: 'deploy',
		host: 'web',
	},
];
accountState.google = {
	configured: true,
	connected: true,
	accounts: [{ id: 1, email: 'a@b.example', services: ['gmail'] }],
	services: ['gmail'],
};

// A 1568-pixel-wide screenshot is about 250 kB of Base64.
const jpeg = 'A'.repeat(250_000);
const words =
	'The quarterly numbers came in this morning and the team wants a summary before noon. ';

function longChat(): ModelMessage[] {
	const history: ModelMessage[] = [];
	for (let turn = 0; history.length < 200; turn++) {
		const screens =
			turn % 30 === 29
				? [{ type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data: jpeg } }]
				: [];
		history.push({
			role: 'user',
			content: [...screens, { type: 'text', text: `[Monday] ${words.repeat(3)}` }],
		});
		history.push({
			role: 'assistant',
			content: [
				{ type: 'tool_use', id: `t${turn}`, name: 'search_memory', input: { query: 'numbers' } },
			],
		});
		history.push({
			role: 'user',
			content: [{ type: 'tool_result', tool_use_id: `t${turn}`, content: words.repeat(20) }],
		});
		history.push({ role: 'assistant', content: [{ type: 'text', text: words.repeat(4) }] });
	}
	return history.slice(0, 200);
}

const session = new ChatSession(null);
session.history = longChat();
const mcp = { servers: [], tools: [] };
const encoder = new TextEncoder();

describe('agent loop', () => {
	bench('request per model call, 200 messages with 3 images', () => {
		const { request } = session.modelRequest(bot, 'chat', true, undefined, mcp);
		encoder.encode(JSON.stringify(request));
	});
	// The same without the JSON text: what the loop adds beyond serialising the history.
	bench('request per model call, before serialisation', () => {
		session.modelRequest(bot, 'chat', true, undefined, mcp);
	});
});
