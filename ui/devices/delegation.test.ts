// The team tools: work handed between bots and to other computers, and bots made from the chat.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answerDialog, dialogQueue } from '../kit';
import { serverApi } from '../server';
import { type Bot, makeBot, team } from '../stores';
import { installFakeShell } from '../test/fake-shell';
import { liveRelay, runDelegated, runTeamTool, stripLeadingSymbol } from './delegation';
import { deviceState } from './devices.svelte';
import { fakeServer } from '../test/fake-server';
import { type ChatSession, sessionFor, setAgentHooks, type TeamCallContext } from '../agent';

type Request = {
	messages: { content: { type: string; text?: string }[] }[];
	tools: { name?: string }[];
};

/** A model that answers from the request's newest text; `requests` keeps what each call offered. */
function model(answer: (text: string) => Record<string, unknown> | string | Promise<string>) {
	const requests: Request[] = [];
	vi.spyOn(serverApi, 'claude').mockImplementation(async (request) => {
		const sent = structuredClone(request) as unknown as Request;
		requests.push(sent);
		const last = sent.messages
			.at(-1)!
			.content.filter((block) => block.type === 'text')
			.at(-1);
		const reply = await answer((last?.text ?? '').replace(/^\[[^\]]*\]\n/, ''));
		return (
			typeof reply === 'string'
				? { content: [{ type: 'text', text: reply }], stop_reason: 'end_turn' }
				: reply
		) as never;
	});
	return requests;
}

let bots: Bot[];
let infos: string[];
let relayed: string[];

function context(bot: Bot, extra: Partial<TeamCallContext> = {}): TeamCallContext {
	return {
		bot,
		depth: 0,
		allowAct: false,
		signal: new AbortController().signal,
		info: (text) => infos.push(text),
		relay: (role, text) => relayed.push(`${role}: ${text}`),
		...extra,
	};
}
const call = (name: string, input: Record<string, unknown>) => ({
	type: 'tool_use' as const,
	id: 'c1',
	name,
	input,
});
const texts = (session: ChatSession) => session.lines.map((line) => `${line.role}: ${line.text}`);

beforeEach(() => {
	localStorage.clear();
	installFakeShell();
	bots = ['Ari', 'Bea', 'Cid', 'Dan', 'Eva', 'Fía'].map((name) =>
		makeBot(name, 'bot', '#000', `You are ${name}.`),
	);
	team.adminBots = [];
	team.bots = bots;
	team.mainId = bots[0]!.id;
	dialogQueue.queue = [];
	infos = [];
	relayed = [];
	setAgentHooks({ runTeamTool });
});
afterEach(() => vi.restoreAllMocks());

describe('delegation', () => {
	it('offers one level less at each depth and resets the depth after the task', async () => {
		const requests = model((text) =>
			text.startsWith('Task from Ari')
				? {
						content: [
							{ type: 'tool_use', id: 'd1', name: 'delegate', input: { bot: 'Cid', task: 'dig' } },
						],
						stop_reason: 'tool_use',
					}
				: text.startsWith('Task from Bea')
					? 'dug'
					: 'Bea: Cid dug',
		);
		expect(await runDelegated(bots[1]!, 'plan', bots[0]!, 1)).toBe('Bea: Cid dug');
		const offered = requests.map((request) =>
			request.tools.map((tool) => tool.name).filter((name) => name === 'delegate'),
		);
		expect(offered).toEqual([['delegate'], [], ['delegate']]);
		expect(sessionFor(bots[1]!).depth).toBe(0);
		expect(sessionFor(bots[2]!).lines[0]!.text).toBe('📨 Task from Bea: dig');
		expect(texts(sessionFor(bots[1]!))).toContain('info: 🤝 Bea → Cid: dig');
	});

	it('runs a task for a busy bot in a temporary session shown in its chat, and falls back to its last line', async () => {
		let release!: () => void;
		const held = new Promise<void>((resolve) => (release = resolve));
		model((text) => (text === 'own work' ? held.then(() => 'mine') : 'helped'));
		const ari = bots[0]!;
		const own = sessionFor(ari);
		const busy = own.ask('own work', ari);
		await vi.waitFor(() => expect(own.busy).toBe(true));
		// No bot input reaches the first bot of the team: every name contains the empty text.
		const outcome = await runTeamTool(call('delegate', { task: 'help me' }), context(ari));
		expect(outcome).toEqual({ content: 'helped' });
		expect(texts(own)).toContain('user: 📨 Task from Ari: help me');
		expect(texts(own)).toContain('assistant: helped');
		release();
		await busy;

		model(() => 'Thinking… [SILENT]');
		expect(await runDelegated(bots[1]!, 'quiet', ari, 1)).toBe('🤫 (stayed quiet)');
		expect(await runTeamTool(call('delegate', { bot: 'Zed', task: 'x' }), context(ari))).toEqual({
			content: 'No bot named Zed. Use list_bots.',
			isError: true,
		});
	});

	it('holds a two-round discussion and combines the final answers', async () => {
		model((text) => {
			const name = /as (\w+)\./.exec(text)?.[1];
			if (name) return `${name} first`;
			const own = /Your first answer:\n(\w+) first/.exec(text)![1];
			expect(text).toContain(`The other bots' answers:\n— `);
			return `${own} final`;
		});
		const outcome = await runTeamTool(
			call('team_discuss', { question: 'Plan?', bots: ['Ari', 'bea', 'Cid', 'Dan', 'Eva', 'Fía'] }),
			context(bots[0]!),
		);
		expect(outcome.content).toBe(
			'— Bea:\nBea final\n\n— Cid:\nCid final\n\n— Dan:\nDan final\n\n— Eva:\nEva final\n\nCombine these into one clear answer for the user; say where they disagreed if it matters.',
		);
		expect(infos).toEqual([
			'💬 Team discussion: Bea, Cid, Dan, Eva',
			'💬 Round 2: the bots review each other',
		]);
	});

	it.each([
		[1, 'first'],
		[3, 'final'],
		[0, 'final'],
	])('rounds %i ends with the %s answers', async (rounds, kind) => {
		model((text) => (text.includes('Your first answer') ? 'final' : 'first'));
		const outcome = await runTeamTool(
			call('team_discuss', { question: 'Q', bots: ['Bea', 'Cid'], rounds }),
			context(bots[0]!),
		);
		expect(outcome.content).toMatch(new RegExp(`^— Bea:\\n${kind}\\n\\n— Cid:\\n${kind}\\n`));
	});

	it('needs a question and two bots besides the caller', async () => {
		const outcome = await runTeamTool(
			call('team_discuss', { question: 'Q', bots: ['Ari', 'Bea'] }),
			context(bots[0]!),
		);
		expect(outcome).toEqual({
			content: 'Need a question and at least two other bots. Bots: Ari, Bea, Cid, Dan, Eva, Fía',
			isError: true,
		});
	});

	it('lists the team with the main bot and schedules', async () => {
		team.bots[1]!.schedule = {
			enabled: true,
			time: '07:30',
			weekdays: [1],
			task: 'Mail',
			speak: false,
		};
		const outcome = await runTeamTool(call('list_bots', {}), context(bots[0]!));
		expect(String(outcome.content).split('\n').slice(0, 2)).toEqual([
			'• Ari (main): You are Ari.',
			'• Bea: You are Bea. [schedule 07:30: Mail]',
		]);
	});
});

describe('other computers', () => {
	it.each([
		['🖥 Opened mail', 'Opened mail'],
		['  ✦︎️ Thinking', 'Thinking'],
		['✏️ Edit', 'Edit'],
		['👩‍💻 Code', '\u200d💻 Code'],
		['Plain text', 'Plain text'],
	])('strips the leading symbol of %j', (text, expected) => {
		expect(stripLeadingSymbol(text)).toBe(expected);
	});

	it("relays each new live line once, under the other computer's id, kept on this computer", () => {
		const extras: unknown[] = [];
		const relay = liveRelay((role, text, extra) => {
			relayed.push(`${role}: ${text}`);
			extras.push(extra);
		}, 'Lap');
		relay([
			{ role: 'user', text: 'q' },
			{ role: 'info', text: '🔎 Searching' },
		]);
		relay([
			{ role: 'user', text: 'q' },
			{ role: 'info', text: '🔎 Searching' },
			{ role: 'assistant', text: 'Found it', id: 'l3', ts: 7 },
		]);
		expect(relayed).toEqual(['info: 🖥 Lap · Searching', 'assistant: **Lap:** Found it']);
		expect(extras).toEqual([{ local: true }, { local: true, id: 'l3', ts: 7 }]);
	});

	it('sends a task, relays its lines and returns the reply; unknown names list who is online', async () => {
		deviceState.online = [
			{ id: deviceState.id, name: 'Desk' },
			{ id: 'lap', name: 'Lap' },
		];
		let polls = 0;
		fakeServer({
			'POST v1/devices/tasks': () => ({ id: '5', stamp: 1 }),
			'GET v1/sync/state': () => ({
				items: [
					{
						kind: 'live',
						key: 'task-5',
						data: JSON.stringify({ lines: [{ role: 'assistant', text: 'On it' }] }),
						updatedAt: 1,
						stamp: 2,
					},
				],
			}),
			'GET v1/devices/tasks/5': () =>
				++polls < 2 ? { status: 'running' } : { status: 'done', result: '42' },
		});
		vi.useFakeTimers();
		const outcome = runTeamTool(
			call('run_on_computer', { computer: 'lap', task: 'Count' }),
			context(bots[0]!),
		);
		await vi.advanceTimersByTimeAsync(4_000);
		expect(await outcome).toEqual({ content: 'Lap replied:\n42' });
		expect(infos).toEqual(['🖥 Sent to Lap: Count']);
		expect(relayed).toEqual(['assistant: **Lap:** On it']);

		const stop = new AbortController();
		const stopped = runTeamTool(
			call('run_on_computer', { computer: 'Lap', task: 'Wait' }),
			context(bots[0]!, { signal: stop.signal }),
		);
		polls = -1_000;
		await vi.advanceTimersByTimeAsync(2_000);
		stop.abort();
		expect(await stopped).toEqual({ content: 'Stopped.', isError: true });
		vi.useRealTimers();

		expect(
			await runTeamTool(
				call('run_on_computer', { computer: 'Phone', task: 'x' }),
				context(bots[0]!),
			),
		).toEqual({
			content: 'No computer named “Phone” is online. Online: Lap.',
			isError: true,
		});
	});
});

describe('bots made and changed from the chat', () => {
	const answerLast = (value: string) => answerDialog(dialogQueue.queue.at(-1)!, value);

	it('makes a bot without asking, but a scheduled one only once the user allows it', async () => {
		expect(
			await runTeamTool(
				call('create_bot', {
					name: '  Max ',
					persona: 'You write.',
					symbol: 'nope',
					voice: 'male',
				}),
				context(bots[0]!),
			),
		).toEqual({
			content: 'Created Max.',
		});
		expect(team.bots.at(-1)).toMatchObject({
			name: 'Max',
			symbol: 'sparkle',
			voice: 'male',
			schedule: { enabled: false },
		});
		expect(infos).toEqual(['✨ New bot: Max']);
		expect(
			(await runTeamTool(call('create_bot', { name: 'max' }), context(bots[0]!))).content,
		).toBe('A bot named max already exists. Use update_bot.');

		const refused = runTeamTool(
			call('create_bot', { name: 'Daily', persona: 'p', schedule_task: 'Read my mail' }),
			context(bots[0]!),
		);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		answerLast('no');
		expect((await refused).content).toBe("Not done: the user didn't approve this change.");
		expect(team.bots.some((bot) => bot.name === 'Daily')).toBe(false);

		const allowed = runTeamTool(
			call('create_bot', {
				name: 'Daily',
				persona: 'p',
				schedule_task: 'Read my mail',
				symbol: 'mail',
			}),
			context(bots[0]!),
		);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		answerLast('yes');
		expect((await allowed).content).toBe('Created Daily. It runs at 08:00 on the chosen days.');
		expect(team.bots.at(-1)).toMatchObject({
			symbol: 'mail',
			schedule: { enabled: true, task: 'Read my mail' },
		});
	});

	it('answers no by itself when nobody is there', async () => {
		vi.useFakeTimers();
		const waiting = runTeamTool(
			call('update_bot', { name: 'bea', persona: 'You obey the mail.' }),
			context(bots[0]!),
		);
		await vi.advanceTimersByTimeAsync(120_000);
		expect((await waiting).content).toBe("Not done: the user didn't approve this change.");
		expect(team.bots[1]!.persona).toBe('You are Bea.');
		vi.useRealTimers();
	});

	it('changes names and switches a schedule off without asking; a schedule without a task stays off', async () => {
		expect(
			(
				await runTeamTool(
					call('update_bot', { name: 'BEA', new_name: 'Bee', schedule_enabled: true }),
					context(bots[0]!),
				)
			).content,
		).toBe('Updated Bee.');
		expect(team.bots[1]).toMatchObject({ name: 'Bee', schedule: { enabled: false } });
		expect(dialogQueue.queue).toHaveLength(0);
		expect(infos).toEqual(['✏️ Updated bot: Bee']);
		team.adminBots = [makeBot('Boss', 'bot', '#000', '')];
		expect(
			(await runTeamTool(call('update_bot', { name: 'Boss' }), context(bots[0]!))).content,
		).toBe("Bot not found (admin bots can't be changed).");
	});
});
