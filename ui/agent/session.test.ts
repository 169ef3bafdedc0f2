// The agent loop of one chat against a scripted model, and the chat history it keeps.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { dialogQueue } from '../kit';
import { serverApi, ServerError } from '../server';
import { makeBot, settingsState, team } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { controlState } from './control.svelte';
import { setAgentHooks } from './hooks';
import { notAskedToAct } from './team';
import { runTeamTool } from '../devices';
import { ChatSession, controlRefused, stopAllSessions, type ModelMessage } from './session.svelte';

type Request = {
	system: string;
	messages: ModelMessage[];
	tools: { name?: string; type?: string }[];
	purpose: string;
	level?: string;
};
type Reply = Record<string, unknown> | (() => Promise<unknown>);

/** A model that answers from a script, one reply per call, and keeps a copy of each request. */
function scriptedModel(...replies: Reply[]) {
	const requests: Request[] = [];
	const claude = vi.spyOn(serverApi, 'claude').mockImplementation(async (request) => {
		requests.push(structuredClone(request) as unknown as Request);
		const next = replies.length > 1 ? replies.shift()! : replies[0];
		if (!next) throw new Error('the script ran out');
		return (typeof next === 'function' ? await next() : next) as never;
	});
	return { requests, claude };
}

const text = (t: string, stop_reason = 'end_turn') => ({
	content: [{ type: 'text', text: t }],
	stop_reason,
});
const tools = (...calls: [id: string, name: string, input?: unknown, computer?: boolean][]) => ({
	content: calls.map(([id, name, input = {}, computer]) => ({
		type: 'tool_use',
		id,
		name,
		input,
		...(computer ? { toolset_name: 'computer' } : {}),
	})),
	stop_reason: 'tool_use',
});

/** Every tool call in the history has its result in the next message. */
function expectPaired(history: ModelMessage[]) {
	history.forEach((message, index) => {
		const ids = message.content.filter((b) => b.type === 'tool_use').map((b) => b.id);
		if (ids.length === 0) return;
		const answered = (history[index + 1]?.content ?? [])
			.filter((b) => b.type === 'tool_result')
			.map((b) => b.tool_use_id);
		expect(answered).toEqual(ids);
	});
}

const results = (message: ModelMessage | undefined) =>
	(message?.content ?? []).filter((b) => b.type === 'tool_result');
const shownLines = (session: ChatSession) =>
	session.lines.map((line) => `${line.role}: ${line.text}`);

let shell: FakeShell;
const ari = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
const bea = makeBot('Bea', 'mail', '#0a84ff', 'You sort mail.');

beforeEach(() => {
	localStorage.clear();
	shell = installFakeShell();
	shell.answer('permissions', { screen: true, accessibility: true, microphone: true });
	team.adminBots = [];
	team.bots = [ari, bea];
	team.mainId = ari.id;
	settingsState.allowControl = false;
	settingsState.confirmActions = false;
	settingsState.chatView = 'this';
	controlState.count = 0;
	controlState.aborted = false;
	dialogQueue.queue = [];
});
afterEach(() => {
	vi.restoreAllMocks();
	setAgentHooks({ otherComputers: () => [] });
});

describe('agent loop', () => {
	it('answers a plain request and keeps the chat', async () => {
		const { requests } = scriptedModel(text('Hi there.'));
		const session = new ChatSession(ari.id);
		expect(await session.ask('  hello  ', ari)).toBe('Hi there.');
		expect(shownLines(session)).toEqual(['user: hello', 'assistant: Hi there.']);
		const [request] = requests;
		expect(Object.keys(request!)).toEqual([
			'system',
			'messages',
			'level',
			'tools',
			'mcp_servers',
			'purpose',
		]);
		expect(request!.purpose).toBe('chat');
		expect(request!.tools.map((tool) => tool.name)).toContain('create_bot');
		expect(request!.messages).toHaveLength(1);
		expect((request!.messages[0]!.content[0]!.text as string).endsWith(']\nhello')).toBe(true);
		expect(session.history.map((message) => message.role)).toEqual(['user', 'assistant']);
		const saved = JSON.parse(shell.argsOf('chat_save').at(-1)!.json as string);
		expect(saved.lines).toHaveLength(2);
		expect(session.busy).toBe(false);
		expect(await session.ask('   ', ari)).toBeNull();
		expect(session.lines).toHaveLength(2);
	});

	it('runs the tools of a reply and sends their results back', async () => {
		shell.answer('memory_search', [
			{
				id: 4,
				ts: 1_700_000_000,
				last_seen: 0,
				app: 'Mail',
				title: 'Tax',
				text: '',
				snippet: 'due 3 May',
			},
		]);
		const { requests } = scriptedModel(
			{
				...tools(
					['t1', 'search_memory', { query: 'tax' }],
					['t2', 'nope', {}],
					['t3', 'get_capture', 'x'],
				),
			},
			text('It is due on 3 May.'),
		);
		const session = new ChatSession(ari.id);
		expect(await session.ask('When is the tax due?', ari)).toBe('It is due on 3 May.');
		expect(shownLines(session)).toContain('info: 🔎 Searching memory: tax');
		const answered = results(requests[1]!.messages[2]);
		expect(answered.map((b) => [b.tool_use_id, b.is_error])).toEqual([
			['t1', undefined],
			['t2', true],
			['t3', true],
		]);
		expect(answered[0]!.content).toContain('#4 [');
		expect(answered[1]!.content).toBe('Unknown tool: nope');
		expect(answered[2]!.content).toBe('Error: the tool input must be a JSON object.');
		expectPaired(session.history);
	});

	it('stops after forty model calls and keeps every round', async () => {
		scriptedModel(tools(['t', 'list_windows']));
		const session = new ChatSession(ari.id);
		expect(await session.ask('Keep going', ari)).toBeNull();
		expect(serverApi.claude).toHaveBeenCalledTimes(40);
		expect(shownLines(session).at(-1)).toBe('info: Stopped after too many steps in a row.');
		expect(session.history).toHaveLength(81);
	});

	it('stops before the next tool, and answers the ones it did not run', async () => {
		const session = new ChatSession(ari.id);
		shell.answer('windows_list', () => {
			session.stop();
			return [];
		});
		scriptedModel(
			tools(['a', 'list_windows'], ['b', 'copy_to_clipboard', { text: 'x' }]),
			text('never'),
		);
		expect(await session.ask('Copy that', ari)).toBeNull();
		expect(shell.argsOf('set_clipboard')).toEqual([]);
		expect(serverApi.claude).toHaveBeenCalledTimes(1);
		expect(shownLines(session).at(-1)).toBe('info: Stopped.');
		expect(results(session.history[2]).map((b) => b.content)).toEqual([
			'No windows found.',
			'Not run: the user stopped this turn.',
		]);
		expectPaired(session.history);
	});

	it('stops waiting for the model at once and drops its late reply', async () => {
		let answer!: (reply: unknown) => void;
		scriptedModel(() => new Promise((resolve) => (answer = resolve)));
		const session = new ChatSession(ari.id);
		const asked = session.ask('Hello', ari);
		await vi.waitFor(() => expect(serverApi.claude).toHaveBeenCalled());
		session.ask('and this', ari);
		session.stop();
		expect(await asked).toBeNull();
		answer(text('late'));
		await new Promise((resolve) => setTimeout(resolve, 5));
		expect(shownLines(session)).toEqual(['user: Hello', 'user: and this', 'info: Stopped.']);
		expect(session.history).toHaveLength(1);
		expect(serverApi.claude).toHaveBeenCalledTimes(1);
	});

	it('rolls a failed turn back, hands drained messages back, and sends them next', async () => {
		const session = new ChatSession(ari.id);
		let release!: () => void;
		shell.answer('windows_list', () => new Promise((resolve) => (release = () => resolve([]))));
		const failure = new ServerError('The model is busy.', 'service_error', 'ref-9');
		const { requests } = scriptedModel(
			tools(['a', 'list_windows']),
			async () => {
				throw failure;
			},
			text('Done with both.'),
		);
		const asked = session.ask('First', ari);
		await vi.waitFor(() => expect(release).toBeDefined());
		await session.ask('Second', ari);
		release();
		expect(await asked).toBeNull();
		expect(session.history).toEqual([]);
		const error = session.lines.at(-1)!;
		expect(error.text).toBe('The model is busy.');
		expect(error.support).toMatchObject({
			ref: 'ref-9',
			error: 'The model is busy.',
			mode: 'chat',
			level: 'default',
		});
		expect(error.support!.recent[0]).toBe('user: First');
		// The queued message goes out as the next turn, without a second user line.
		await vi.waitFor(() => expect(requests).toHaveLength(3));
		await vi.waitFor(() => expect(session.busy).toBe(false));
		expect(requests[1]!.messages[2]!.content.at(-1)!.text).toContain(
			'the user added this while you were working',
		);
		expect(requests[2]!.messages.at(-1)!.content.at(-1)!.text).toMatch(/\]\nSecond$/);
		expect(shownLines(session).filter((line) => line === 'user: Second')).toHaveLength(1);
	});

	it('hides the cause of an unexpected failure from users but not from administrators', async () => {
		scriptedModel(async () => {
			throw new TypeError('x is undefined');
		});
		const session = new ChatSession(ari.id);
		await session.ask('Hi', ari);
		expect(session.lines.at(-1)!.text).toBe(
			'Something went wrong. Try again, or send it to support.',
		);
		expect(session.lines.at(-1)!.support!.error).toBe('x is undefined');
	});

	it('never keeps a cut-off tool call, so the chat goes on working', async () => {
		scriptedModel(
			{
				content: [
					{ type: 'text', text: 'Let me look' },
					{ type: 'tool_use', id: 'cut', name: 'search_memory', input: {} },
				],
				stop_reason: 'max_tokens',
			},
			text('Next answer.'),
		);
		const session = new ChatSession(ari.id);
		expect(await session.ask('Look it up', ari)).toBe('Let me look\n(The answer was cut off.)');
		expect(await session.ask('Again', ari)).toBe('Next answer.');
		expectPaired(session.history);
		expect(session.history[1]!.content).toEqual([{ type: 'text', text: 'Let me look' }]);
	});

	it('turns malformed replies into an answer line, never a stuck session', async () => {
		scriptedModel(
			{ stop_reason: 'end_turn' },
			{ content: 'text', stop_reason: 'tool_use' },
			{
				content: [null, { type: 'thinking', thinking: '…' }, { type: 'tool_use', name: 'x' }],
				stop_reason: 'tool_use',
			},
		);
		const session = new ChatSession(ari.id);
		for (let i = 0; i < 3; i++) expect(await session.ask(`Hi ${i}`, ari)).toBe('…');
		expect(session.busy).toBe(false);
		expect(session.history[5]!.content).toEqual([{ type: 'thinking', thinking: '…' }]);
	});

	it('leaves a refused request out of the history but keeps its lines', async () => {
		scriptedModel({ content: [], stop_reason: 'refusal' });
		const session = new ChatSession(ari.id);
		expect(await session.ask('Something', ari)).toBeNull();
		expect(session.history).toEqual([]);
		expect(shownLines(session)).toEqual([
			'user: Something',
			'info: Claude declined to answer this.',
		]);
	});

	it('stays quiet on the silent marker', async () => {
		scriptedModel(text('[SILENT]'));
		const session = new ChatSession(ari.id);
		expect(await session.ask('people talking', ari, { mode: 'ambient' })).toBeNull();
		expect(shownLines(session).at(-1)).toBe('info: 🤫 (stayed quiet)');
	});

	it('refuses actions the user did not ask for, and asks for control once a turn', async () => {
		settingsState.allowControl = true;
		const reply = tools(
			['c1', 'left_click', {}, true],
			['o1', 'open_url', { url: 'https://x.example' }],
		);
		scriptedModel(reply, text('ok'));
		const session = new ChatSession(ari.id);
		await session.ask('What is on my screen?', ari);
		expect(results(session.history[2]).map((b) => [b.content, b.toolset_name])).toEqual([
			[notAskedToAct, 'computer'],
			[notAskedToAct, undefined],
		]);
		// An ambient request names the bot before it may act.
		scriptedModel(reply, text('ok'));
		await session.ask('Please open the mail', bea, { mode: 'ambient' });
		expect(results(session.history.at(-2))[0]!.content).toBe(notAskedToAct);

		shell.answer('permissions', { screen: true, accessibility: false, microphone: true });
		scriptedModel(
			tools(['c2', 'left_click', {}, true]),
			tools(['c3', 'key', {}, true]),
			text('ok'),
		);
		await session.ask('Click the button', ari);
		expect(shell.argsOf('permission_request')).toHaveLength(1);
		expect(results(session.history.at(-2))[0]!.content).toBe(controlRefused);
		expect(results(session.history.at(-4))[0]!.content).toBe(controlRefused);
		expect(shell.argsOf('computer_action')).toEqual([]);
	});

	it('tells the model what was said on the other computer since its last turn', async () => {
		setAgentHooks({ computerName: () => 'Lap' });
		settingsState.chatView = 'all';
		const { requests } = scriptedModel(text('ok'));
		const session = new ChatSession(ari.id);
		session.lines = [
			{ id: '1', role: 'user', text: 'Book the flight', ts: 5, origin: 'Desk' },
			{ id: '2', role: 'info', text: '🔎 Searching', ts: 6, origin: 'Desk' },
			{ id: '3', role: 'assistant', text: 'Booked.', ts: 7, origin: 'Desk' },
			{ id: '4', role: 'user', text: 'here', ts: 8, origin: 'Lap' },
		];
		await session.ask('Which flight?', ari);
		await session.ask('And the hotel?', ari);
		const first = requests[0]!.messages[0]!.content;
		expect(first[0]!.text).toBe(
			"[Said in this chat on the user's other computer since your last turn]\nDesk · User: Book the flight\nDesk · Assistant: Booked.",
		);
		expect(requests[1]!.messages[2]!.content).toHaveLength(1);
		setAgentHooks({ computerName: () => '' });
	});

	it('takes in a conversation begun on the other computer as a reset, and tells the model its lines', async () => {
		setAgentHooks({ computerName: () => 'Lap' });
		settingsState.chatView = 'all';
		let hang = true;
		const { requests } = scriptedModel(() =>
			hang ? new Promise(() => {}) : Promise.resolve(text('ok')),
		);
		const session = new ChatSession(null);
		session.history = [
			{ role: 'user', content: [{ type: 'text', text: 'old question' }] },
			{ role: 'assistant', content: [{ type: 'text', text: 'Old answer.' }] },
		];
		session.lines = [{ id: 'o', role: 'user', text: 'old question', ts: 100, origin: 'Lap' }];
		const running = session.ask('Still the old topic?', ari);
		await vi.waitFor(() => expect(requests).toHaveLength(1));
		const begun = Date.now();
		const merged = [
			{ id: 'n', role: 'user' as const, text: 'New topic', ts: begun + 1, origin: 'Desk' },
			{ id: 'm', role: 'user' as const, text: 'mine, after', ts: begun + 2, origin: 'Lap' },
		];
		session.takeMerged(merged, begun);
		expect(await running).toBeNull();
		expect([session.lines, session.history, session.resetAt]).toEqual([merged, [], begun]);
		hang = false;
		await session.ask('Go on', ari);
		const sent = requests[1]!.messages;
		expect(sent).toHaveLength(1);
		expect(sent[0]!.content.map((block) => block.text)).toEqual([
			"[A new conversation was started on the user's other computer; said in it so far]\nDesk · User: New topic\nLap · User: mine, after",
			expect.stringMatching(/\nGo on$/),
		]);
		// A line of the same conversation that came late is told once, though it is older.
		const late = {
			id: 'l',
			role: 'assistant' as const,
			text: 'Late.',
			ts: begun + 3,
			origin: 'Desk',
		};
		session.takeMerged([...session.lines, late], begun);
		await session.ask('And now?', ari);
		await session.ask('Again?', ari);
		expect(requests[2]!.messages.at(-1)!.content[0]!.text).toBe(
			"[Said in this chat on the user's other computer since your last turn]\nDesk · Assistant: Late.",
		);
		expect(requests[3]!.messages.at(-1)!.content).toHaveLength(1);
		setAgentHooks({ computerName: () => '' });
	});

	it('stops every running turn and any takeover', async () => {
		scriptedModel(() => new Promise(() => {}));
		const session = new ChatSession(null);
		const asked = session.ask('Hello', ari);
		await vi.waitFor(() => expect(serverApi.claude).toHaveBeenCalled());
		stopAllSessions();
		expect(await asked).toBeNull();
		expect(controlState.aborted).toBe(true);
	});

	it('starts a new conversation during a turn that nothing of the turn reaches', async () => {
		let found!: (rows: unknown[]) => void;
		shell.answer('memory_search', () => new Promise((resolve) => (found = resolve)));
		const { requests } = scriptedModel(
			{
				content: [
					{ type: 'text', text: 'Looking.' },
					...tools(['t1', 'search_memory', { query: 'tax' }]).content,
				],
				stop_reason: 'tool_use',
			},
			text('Hi.'),
		);
		const session = new ChatSession(ari.id);
		const running = session.ask('When is the tax due?', ari);
		await vi.waitFor(() => expect(shell.argsOf('memory_search')).toHaveLength(1));
		session.ask('And the rent?', ari);
		await session.reset();
		expect(JSON.parse(shell.argsOf('chat_save').at(-1)!.json as string)).toEqual({
			lines: [],
			history: [],
			resetAt: session.resetAt,
		});
		expect(session.resetAt).toBeGreaterThan(0);
		found([]);
		expect(await running).toBeNull();
		expect([session.lines, session.history, session.inbox]).toEqual([[], [], []]);

		expect(await session.ask('hello', ari)).toBe('Hi.');
		expect(requests).toHaveLength(2);
		expect(requests[1]!.messages).toHaveLength(1);
		expect(shownLines(session)).toEqual(['user: hello', 'assistant: Hi.']);
		const saved = JSON.parse(shell.argsOf('chat_save').at(-1)!.json as string);
		expect(saved.history.map((m: ModelMessage) => m.role)).toEqual(['user', 'assistant']);
	});

	it.each([
		['delegate at the deepest level', 'Ari', 2, 'delegate'],
		['create_bot from a bot that is not the lead', 'Bea', 0, 'create_bot'],
		['update_bot from a bot that is not the lead', 'Bea', 0, 'update_bot'],
		['team_discuss from a delegated turn', 'Ari', 1, 'team_discuss'],
		['run_on_computer from a delegated turn', 'Ari', 1, 'run_on_computer'],
	])('refuses %s, offered or not', async (_, name, depth, tool) => {
		const bot = name === 'Ari' ? ari : bea;
		const teamTool = vi.fn(runTeamTool);
		setAgentHooks({ runTeamTool: teamTool });
		const { requests } = scriptedModel(
			tools(['t1', tool, { bot: 'Bea', task: 'x', name: 'New', persona: 'p' }]),
			text('ok'),
		);
		const session = new ChatSession(null);
		session.depth = depth;
		await session.ask('Do it', bot, { mode: depth > 0 ? 'delegated' : 'chat' });
		expect(teamTool).not.toHaveBeenCalled();
		expect(results(requests[1]!.messages.at(-1))).toEqual([
			{
				type: 'tool_result',
				tool_use_id: 't1',
				content: `Error: ${tool} isn't available to ${bot.name} here.`,
				is_error: true,
			},
		]);
		expect(team.bots).toHaveLength(2);
	});

	it('offers a delegated turn no lead tools', async () => {
		const { requests } = scriptedModel(text('done'));
		const session = new ChatSession(null);
		session.depth = 1;
		await session.ask('Task from Bea: sum it up', ari, { mode: 'delegated', allowAct: false });
		const names = requests[0]!.tools.map((tool) => tool.name).filter(Boolean);
		expect(names.slice(-2)).toEqual(['list_bots', 'delegate']);
		expect(requests[0]!.system).toContain('- Another bot gave you this task.');
		expect(requests[0]!.system).not.toContain('You are the main bot');
		expect(shell.argsOf('chat_save')).toEqual([]);
	});
});

describe('chat history', () => {
	const image = (data: string) => ({
		type: 'image',
		source: { type: 'base64', media_type: 'image/jpeg', data },
	});

	it('sends only the three newest images, for good', () => {
		const session = new ChatSession(null);
		session.history = [
			{ role: 'user', content: [image('1'), image('2')] },
			{
				role: 'assistant',
				content: [{ type: 'tool_use', id: 'a', name: 'screenshot', input: {} }],
			},
			{
				role: 'user',
				content: [{ type: 'tool_result', tool_use_id: 'a', content: [image('3'), image('4')] }],
			},
			{ role: 'user', content: [image('5')] },
		];
		session.trimImages(3);
		const kept = JSON.stringify(session.history);
		expect(['1', '2'].map((d) => kept.includes(`"data":"${d}"`))).toEqual([false, false]);
		expect(['3', '4', '5'].every((d) => kept.includes(`"data":"${d}"`))).toBe(true);
		expect(session.history[0]!.content).toEqual([
			{ type: 'text', text: '(older screenshot removed)' },
			{ type: 'text', text: '(older screenshot removed)' },
		]);
	});

	it('drops the oldest whole turns when the history grows too heavy', () => {
		const session = new ChatSession(null);
		const big = 'x'.repeat(400);
		session.history = [
			{ role: 'user', content: [{ type: 'text', text: big }] },
			{ role: 'assistant', content: [{ type: 'tool_use', id: 'a', name: 'timeline', input: {} }] },
			{ role: 'user', content: [{ type: 'tool_result', tool_use_id: 'a', content: big }] },
			{ role: 'assistant', content: [{ type: 'text', text: big }] },
			{ role: 'user', content: [{ type: 'text', text: 'now' }] },
		];
		expect(session.trimHistory(1_000)).toBe(4);
		expect(session.history).toHaveLength(1);
		expect(session.trimHistory(1)).toBe(0);
	});

	it('saves the last 500 lines and no image or document data', async () => {
		const session = new ChatSession('bot-1');
		for (let i = 0; i < 600; i++) session.push('user', `line ${i}`);
		session.history = [
			{
				role: 'user',
				content: [
					image('AAA'),
					{
						type: 'document',
						source: { type: 'base64', media_type: 'application/pdf', data: 'PDF' },
						title: 'a.pdf',
					},
					{ type: 'tool_result', tool_use_id: 'x', content: [image('BBB')] },
				],
			},
		];
		await session.save();
		const file = JSON.parse(shell.argsOf('chat_save').at(-1)!.json as string);
		expect(file.lines).toHaveLength(500);
		expect(file.lines[0].text).toBe('line 100');
		expect(file.history[0].content).toEqual([
			{ type: 'text', text: '(image)' },
			{ type: 'text', text: '(document)' },
			{ type: 'tool_result', tool_use_id: 'x', content: [{ type: 'text', text: '(image)' }] },
		]);
	});

	const said = (role: 'user' | 'assistant', text: string) => ({
		role,
		content: [{ type: 'text', text }],
	});
	const call = (id: string) => ({
		role: 'assistant',
		content: [
			{ type: 'text', text: 'Looking.' },
			{ type: 'tool_use', id, name: 'timeline', input: {} },
		],
	});
	const answer = (id: string) => ({
		role: 'user',
		content: [{ type: 'tool_result', tool_use_id: id, content: 'rows' }],
	});
	it.each([
		['a result without its call first', [answer('a'), said('assistant', 'x')], []],
		[
			'an answer first',
			[said('assistant', 'x'), said('user', 'q'), said('assistant', 'a')],
			['q', 'a'],
		],
		[
			'a result whose call is gone',
			[said('user', 'q'), said('assistant', 'a'), answer('b'), said('assistant', 'c')],
			['q', 'a', 'c'],
		],
		['a call left without its result', [said('user', 'q'), call('c')], ['q', 'Looking.']],
		[
			'a paired call',
			[said('user', 'q'), call('d'), answer('d'), said('assistant', 'e')],
			['q', 'Looking.', 'rows', 'e'],
		],
		[
			'messages that are not messages',
			[null, said('user', 'q'), { role: 'system', content: [] }, said('assistant', 'a')],
			['q', 'a'],
		],
	])('repairs a stored history with %s before it is sent', async (_, history, kept) => {
		shell.answer('chat_load', JSON.stringify({ lines: [], history }));
		const { requests } = scriptedModel(text('ok'));
		const session = new ChatSession('bot-3');
		await session.load();
		await session.ask('new', ari);
		const sent = requests[0]!.messages;
		expect(sent[0]!.role).toBe('user');
		expectPaired(sent);
		const texts = sent.slice(0, -1).map((m) => {
			const block = m.content[0]!;
			return (block.text ?? block.content) as string;
		});
		expect(texts).toEqual(kept);
	});

	it('waits for a pending load before it adds to the history', async () => {
		let loaded!: (text: string) => void;
		shell.answer('chat_load', () => new Promise((resolve) => (loaded = resolve)));
		const { requests } = scriptedModel(text('ok'));
		const session = new ChatSession('bot-2');
		void session.load();
		const asked = session.ask('new', ari);
		loaded(
			JSON.stringify({
				lines: [],
				history: [
					{ role: 'user', content: [{ type: 'text', text: 'old' }] },
					{ role: 'assistant', content: [{ type: 'text', text: 'o' }] },
				],
			}),
		);
		await asked;
		expect(requests[0]!.messages).toHaveLength(3);
	});
});
