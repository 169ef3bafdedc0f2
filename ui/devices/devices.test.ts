// This computer among the others: its heartbeat, tasks received and sent, and the schedules.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { serverApi } from '../server';
import { allowAdminSchedule, type Bot, makeBot, team } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { sessionFor } from '../agent';
import {
	checkInbox,
	deviceState,
	dueBots,
	dueMinutes,
	findComputer,
	onActiveChange,
	platformName,
	resetScheduler,
	runRemoteTask,
	runSchedules,
	sendHeartbeat,
	sendRemoteTask,
	setTaskHandler,
	type LiveLine,
} from './devices.svelte';
import { fakeServer } from '../test/fake-server';

let shell: FakeShell;
let main: Bot;
let helper: Bot;

/** A model that answers each call with the next text (the last one repeats). */
function model(...texts: (string | (() => Promise<string>))[]) {
	return vi.spyOn(serverApi, 'claude').mockImplementation(async (request) => {
		const next = texts.length > 1 ? texts.shift()! : texts[0]!;
		const text = typeof next === 'function' ? await next() : next;
		void request;
		return { content: [{ type: 'text', text }], stop_reason: 'end_turn' } as never;
	});
}

beforeEach(() => {
	localStorage.clear();
	shell = installFakeShell();
	main = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
	helper = makeBot('Bea', 'mail', '#0a84ff', 'You sort mail.');
	team.adminBots = [];
	team.bots = [main, helper];
	team.mainId = main.id;
	deviceState.name = 'Desk';
	deviceState.active = true;
	deviceState.online = [];
	setTaskHandler(runRemoteTask);
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('this computer', () => {
	it.each([
		['Linux x86_64', 'linux'],
		['MacIntel', 'mac'],
		['Win32', 'windows'],
		['FreeBSD amd64', 'other'],
	])('platform %s is %s', (platform, expected) => {
		expect(platformName(platform)).toBe(expected);
	});

	it('makes a device id once and keeps it for later pages', async () => {
		localStorage.clear();
		vi.resetModules();
		const first = (await import('./devices.svelte')).deviceState.id;
		expect(first).toMatch(/^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/);
		vi.resetModules();
		expect((await import('./devices.svelte')).deviceState.id).toBe(first);
	});

	it('reports itself, follows the active computer and tells listeners only of a change', async () => {
		deviceState.name = '';
		shell.reject('computer_name', 'no name');
		let answer: Record<string, unknown> = { active: 'other', activeName: 'Lap', pendingTasks: 0 };
		const server = fakeServer({
			'POST v1/devices/heartbeat': () => answer,
			'GET v1/devices/tasks/inbox': () => ({ tasks: [] }),
		});
		const heard: boolean[] = [];
		onActiveChange((active) => heard.push(active));
		await sendHeartbeat();
		await sendHeartbeat();
		expect(heard).toEqual([false]);
		expect(deviceState).toMatchObject({ active: false, activeName: 'Lap', online: [] });
		expect(server.bodies('POST v1/devices/heartbeat')[0]).toEqual({
			deviceId: deviceState.id,
			name: 'Computer',
			platform: platformName(),
		});
		expect(server.bodies('GET v1/devices/tasks/inbox')).toHaveLength(0);

		answer = {
			active: deviceState.id,
			online: [
				{ id: deviceState.id, name: 'Computer' },
				{ id: 'lap', name: 'Lap', os: 'mac' },
			],
			pendingTasks: 2,
		};
		await sendHeartbeat();
		expect(heard).toEqual([false, true]);
		expect(deviceState.online).toEqual([
			{ id: deviceState.id, name: 'Computer' },
			{ id: 'lap', name: 'Lap' },
		]);
		await vi.waitFor(() => expect(server.bodies('GET v1/devices/tasks/inbox')).toHaveLength(1));
	});

	it('finds another computer by exact name first, then by part of it', () => {
		deviceState.online = [
			{ id: deviceState.id, name: 'Desk' },
			{ id: 'a', name: 'Office Desk' },
			{ id: 'b', name: 'desk' },
			{ id: 'c', name: 'Laptop' },
		];
		expect(findComputer(' DESK ')?.id).toBe('b');
		expect(findComputer('top')?.id).toBe('c');
		expect(findComputer('')?.id).toBe('a');
		expect(findComputer('phone')).toBeUndefined();
	});
});

describe('tasks from other computers', () => {
	it('runs a task on the main bot when no bot matches and reports the answer', async () => {
		const claude = model('Done: 3 mails.');
		const server = fakeServer({
			'GET v1/devices/tasks/inbox': () => ({
				tasks: [{ id: 't1', body: 'How many mails?', bot: 'Nobody', fromName: 'Lap' }, 'junk'],
			}),
			'POST v1/devices/tasks/t1/result': () => ({}),
			'PUT v1/sync/state': () => ({}),
		});
		vi.useFakeTimers();
		await checkInbox();
		await vi.advanceTimersByTimeAsync(2_000);
		expect(server.bodies('POST v1/devices/tasks/t1/result')).toEqual([
			{ deviceId: deviceState.id, ok: true, result: 'Done: 3 mails.' },
		]);
		expect(claude.mock.calls[0]![0].purpose).toBe('remote');
		expect(sessionFor(main).lines.map((line) => line.text)).toEqual([
			'🖥 From Lap: How many mails?',
			'Done: 3 mails.',
		]);
		const last = server.bodies('PUT v1/sync/state').at(-1)!;
		const item = (last.items as Record<string, unknown>[])[0]!;
		expect(item).toMatchObject({ kind: 'live', key: 'task-t1' });
		// The sender shows the request in its own words; the answer keeps its id there.
		const [echo, answer] = sessionFor(main).lines;
		expect(echo!.local).toBe(true);
		expect(JSON.parse(item.data as string)).toEqual({
			lines: [{ role: 'assistant', text: 'Done: 3 mails.', id: answer!.id, ts: answer!.ts }],
			done: true,
		});
	});

	it('tells the server at once it has a task, and runs a task handed out again only once', async () => {
		const claude = model('Sorted.');
		const server = fakeServer({
			'GET v1/devices/tasks/inbox': () => ({
				tasks: [{ id: 't-again', body: 'Sort the mail', bot: 'Bea' }],
			}),
			'POST v1/devices/tasks/t-again/result': () => ({}),
			'PUT v1/sync/state': () => ({}),
		});
		vi.useFakeTimers();
		await checkInbox();
		const first = server.bodies('PUT v1/sync/state')[0]!;
		expect(JSON.parse((first.items as Record<string, string>[])[0]!.data!)).toEqual({
			lines: [],
			done: false,
		});
		await vi.advanceTimersByTimeAsync(2_000);
		// The same task again, as after an answer of the inbox that never arrived.
		await checkInbox();
		await vi.advanceTimersByTimeAsync(2_000);
		expect(claude).toHaveBeenCalledTimes(1);
		expect(server.bodies('POST v1/devices/tasks/t-again/result')).toEqual([
			{ deviceId: deviceState.id, ok: true, result: 'Sorted.' },
			{ deviceId: deviceState.id, ok: true, result: 'Sorted.' },
		]);
	});

	it('answers an action on a locked screen with the locked text and runs nothing', async () => {
		const claude = model('opened');
		shell.answer('screen_locked', true);
		vi.useFakeTimers();
		const run = runRemoteTask({ id: 't2', body: 'Open the mail app', bot: 'Ari' });
		await vi.advanceTimersByTimeAsync(1_000);
		const outcome = await run;
		expect(outcome.ok).toBe(false);
		expect(outcome.result).toMatch(/^Desk is locked\. Tolvy woke the screen/);
		expect(claude).not.toHaveBeenCalled();
		expect(shell.argsOf('wake_display')).toHaveLength(1);

		// A reading task on the same locked screen runs.
		const read = runRemoteTask({ id: 't3', body: 'What is on my calendar?', bot: 'Ari' });
		fakeServer({ 'PUT v1/sync/state': () => ({}) });
		await vi.advanceTimersByTimeAsync(1_000);
		expect((await read).ok).toBe(true);
	});

	it('runs beside a busy bot in a temporary session whose lines land in its chat, at most 200 live', async () => {
		let release!: (text: string) => void;
		const busyTurn = new Promise<string>((resolve) => (release = resolve));
		model(
			() => busyTurn,
			async () => 'x\n'.repeat(3),
		);
		const server = fakeServer({ 'PUT v1/sync/state': () => ({}) });
		const own = sessionFor(helper);
		const users = own.ask('Sort my mail', helper);
		await vi.waitFor(() => expect(own.busy).toBe(true));
		// Enough lines before the task that the live list must be cut to the last 200.
		for (let i = 0; i < 250; i++)
			own.lines.push({ id: `l${i}`, role: 'info', text: `${i}`, ts: 0 });
		vi.useFakeTimers();
		const run = runRemoteTask({ id: 't4', body: 'Summarise', bot: 'bea' });
		await vi.advanceTimersByTimeAsync(1_000);
		const outcome = await run;
		expect(outcome.ok).toBe(true);
		expect(own.lines.map((line) => line.text)).toContain('🖥 From another computer: Summarise');
		release('sorted');
		vi.useRealTimers();
		await users;
		const data = JSON.parse(
			(server.bodies('PUT v1/sync/state').at(-1)!.items as { data: string }[])[0]!.data,
		);
		expect(data.done).toBe(true);
		const added = own.lines.find((line) => line.text === 'x\nx\nx')!;
		expect(data.lines).toEqual([
			{ role: 'assistant', text: 'x\nx\nx', id: added.id, ts: added.ts },
		]);
	});

	it("relays only the run's own lines for a bot whose stored chat is still being read", async () => {
		model('Three mails.');
		const server = fakeServer({ 'PUT v1/sync/state': () => ({}) });
		const stored = Array.from({ length: 120 }, (_, i) => ({
			id: `old${i}`,
			role: i % 2 ? 'assistant' : 'user',
			text: `old ${i}`,
			ts: 1,
		}));
		let read!: (text: string) => void;
		shell.answer('chat_load', () => new Promise((resolve) => (read = resolve)));
		vi.useFakeTimers();
		const run = runRemoteTask({ id: 't6', body: 'How many mails?', bot: 'Bea' });
		await vi.advanceTimersByTimeAsync(1_000);
		read(JSON.stringify({ lines: stored, history: [] }));
		await vi.advanceTimersByTimeAsync(2_000);
		expect((await run).ok).toBe(true);
		expect(sessionFor(helper).lines).toHaveLength(122);
		const writes = server
			.bodies('PUT v1/sync/state')
			.map((body) => JSON.parse((body.items as { data: string }[])[0]!.data).lines);
		expect(writes.at(-1)).toMatchObject([{ role: 'assistant', text: 'Three mails.' }]);
		expect(writes.flat().some((line: LiveLine) => line.text.startsWith('old'))).toBe(false);
	});

	it('reports a failing run as not done, with the final live write marked done', async () => {
		vi.spyOn(serverApi, 'claude').mockRejectedValue(new Error('model down'));
		const server = fakeServer({ 'PUT v1/sync/state': () => ({}) });
		vi.useFakeTimers();
		const run = runRemoteTask({ id: 't5', body: 'Summarise', bot: '' });
		await vi.advanceTimersByTimeAsync(1_000);
		expect(await run).toEqual({
			ok: false,
			result: "Tolvy couldn't finish the task on this computer.",
		});
		const items = server.bodies('PUT v1/sync/state').at(-1)!.items as { data: string }[];
		expect(JSON.parse(items[0]!.data).done).toBe(true);
	});
});

describe('tasks sent to other computers', () => {
	const live = (lines: LiveLine[], stamp: number, done = false) => ({
		kind: 'live',
		key: 'task-9',
		data: JSON.stringify({ lines, done }),
		updatedAt: 1,
		stamp,
	});

	it('follows the live lines from the server stamp, over every page, and resolves with the result', async () => {
		let round = 0;
		const server = fakeServer({
			'POST v1/devices/tasks': () => ({ id: '9', stamp: 500 }),
			'GET v1/sync/state': () => {
				round += 1;
				if (round === 1) return { items: [{ kind: 'chat', stamp: 501 }], next: 501, more: true };
				if (round === 2)
					return { items: [live([{ role: 'info', text: 'a' }], 502)], next: 502, more: false };
				if (round === 3) throw new Error('blip');
				return {
					items: [
						live(
							[
								{ role: 'info', text: 'a' },
								{ role: 'assistant', text: 'b' },
							],
							507,
						),
					],
				};
			},
			'GET v1/devices/tasks/9': () =>
				round < 4 ? { status: 'running' } : { status: 'done', result: 'All done' },
		});
		deviceState.online = [{ id: 'lap', name: 'Lap' }];
		const seen: LiveLine[][] = [];
		vi.useFakeTimers();
		const answer = sendRemoteTask('lap', 'Check mail', 'Ari', (lines) => seen.push(lines));
		await vi.advanceTimersByTimeAsync(5_000);
		expect(await answer).toBe('All done');
		expect(server.bodies('POST v1/devices/tasks')).toEqual([
			{ from: deviceState.id, to: 'lap', body: 'Check mail', bot: 'Ari' },
		]);
		expect(
			server.sent.filter((s) => s.route === 'GET v1/sync/state').map((s) => s.query.get('since')),
		).toEqual(['500', '501', '502', '502']);
		expect(seen.map((lines) => lines.length)).toEqual([1, 2]);
	});

	it.each([
		[
			'a refused send',
			() => Promise.reject(new Error('offline')),
			/^Lap isn't reachable: .* \(offline\)$/,
		],
		['a failed task', () => ({ id: '9' }), /^Disk full$/],
	])('fails on %s', async (_, send, expected) => {
		fakeServer({
			'POST v1/devices/tasks': send,
			'GET v1/devices/tasks/9': () => ({ status: 'failed', result: 'Disk full' }),
		});
		deviceState.online = [{ id: 'lap', name: 'Lap' }];
		vi.useFakeTimers();
		const answer = sendRemoteTask('lap', 'x', 'Ari');
		answer.catch(() => {});
		await vi.advanceTimersByTimeAsync(2_000);
		await expect(answer).rejects.toThrow(expected);
	});

	it('gives up after 30 minutes, and ends the wait at once on a stop', async () => {
		fakeServer({
			'POST v1/devices/tasks': () => ({ id: '9' }),
			'GET v1/devices/tasks/9': () => ({ status: 'queued' }),
		});
		vi.useFakeTimers();
		const slow = sendRemoteTask('lap', 'x', 'Ari');
		slow.catch(() => {});
		await vi.advanceTimersByTimeAsync(1_800_000 + 3_000);
		await expect(slow).rejects.toThrow("The other computer didn't finish in 30 minutes.");

		const stop = new AbortController();
		const stopped = sendRemoteTask('lap', 'x', 'Ari', undefined, stop.signal);
		stopped.catch(() => {});
		await vi.advanceTimersByTimeAsync(3_000);
		stop.abort();
		await expect(stopped).rejects.toThrow('Stopped.');
	});
});

describe('schedules', () => {
	const at = (text: string) => new Date(text);

	it.each([
		['the minute itself', '2026-12-16T08:00:10', '2026-12-16T07:59:40', ['08:00']],
		[
			'a minute a hidden window skipped',
			'2026-12-16T08:01:05',
			'2026-12-16T07:59:50',
			['08:01', '08:00'],
		],
		[
			'no further back than ten minutes',
			'2026-12-16T09:00:00',
			'2026-12-16T08:00:00',
			[
				'09:00',
				'08:50',
				'08:51',
				'08:52',
				'08:53',
				'08:54',
				'08:55',
				'08:56',
				'08:57',
				'08:58',
				'08:59',
			],
		],
		['never yesterday', '2026-12-16T00:00:20', '2026-12-15T23:59:40', ['00:00']],
		['the first tick', '2026-12-16T08:00:10', null, ['08:00']],
	])('a tick covers %s', (_, now, previous, expected) => {
		expect(dueMinutes(at(now), previous ? at(previous) : null)).toEqual(expected);
	});

	it('picks bots whose schedule is on, has a task and falls on the weekday', () => {
		const bot = (schedule: Partial<Bot['schedule']>) =>
			makeBot('B', 'bot', '#000', '', 'female', {
				task: 'Brief me',
				time: '08:00',
				weekdays: [3],
				...schedule,
			});
		const due = bot({});
		const off = bot({});
		off.schedule.enabled = false;
		const bots = [due, off, bot({ weekdays: [1, 2] }), bot({ time: '08:01' })];
		expect(dueBots(bots, ['08:00'], 3)).toEqual([due]);
	});

	it('runs due bots one after another, once a day, and only on the active computer', async () => {
		const order: string[] = [];
		vi.spyOn(serverApi, 'claude').mockImplementation(async (request) => {
			const messages = request.messages as { content: { text: string }[] }[];
			order.push(messages.at(-1)!.content.at(-1)!.text.split('\n')[1]!);
			return {
				content: [{ type: 'text', text: 'Here you go.' }],
				stop_reason: 'end_turn',
			} as never;
		});
		shell.answer('plugin:notification|is_permission_granted', false);
		const wednesday = at('2026-12-16T08:00:05');
		for (const [bot, task] of [
			[main, 'News'],
			[helper, 'Mail'],
		] as const)
			Object.assign(bot.schedule, {
				enabled: true,
				time: '08:00',
				weekdays: [3],
				task,
				speak: false,
			});
		resetScheduler();
		deviceState.active = false;
		await runSchedules(wednesday);
		expect(order).toEqual([]);

		deviceState.active = true;
		await runSchedules(wednesday);
		await runSchedules(at('2026-12-16T08:00:35'));
		expect(order).toEqual(['News', 'Mail']);
		expect(localStorage.getItem(`lastRun.${main.id}.08:00`)).toBe(wednesday.toDateString());
		expect(shell.argsOf('plugin:notification|request_permission')).toHaveLength(2);
		expect(shell.argsOf('plugin:notification|notify')[0]).toEqual({
			options: { title: 'Ari — task done', body: 'Here you go.' },
		});
		resetScheduler();
		await runSchedules(at('2026-12-23T08:00:05'));
		expect(order).toEqual(['News', 'Mail', 'News', 'Mail']);
	});
	it('runs every due bot when the storage of the runs fails', async () => {
		const claude = model('Done.');
		shell.answer('plugin:notification|is_permission_granted', false);
		for (const bot of [main, helper])
			Object.assign(bot.schedule, { enabled: true, time: '08:00', weekdays: [3], task: 'Go' });
		const setItem = vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('full', 'QuotaExceededError');
		});
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		resetScheduler();
		await expect(runSchedules(at('2026-12-16T08:00:05'))).resolves.toBeUndefined();
		expect(claude).toHaveBeenCalledTimes(2);
		setItem.mockRestore();
		logged.mockRestore();
	});

	it("runs an administrators' schedule only once its user allowed it here, and for that task", async () => {
		const asked = model('Done.');
		shell.answer('plugin:notification|is_permission_granted', true);
		const shared = {
			...makeBot('Digest', 'bot', '#000', '', 'female', { task: 'Post the digest', time: '08:00' }),
			fromAdmin: true,
		};
		shared.schedule.weekdays = [3];
		team.adminBots = [shared];
		deviceState.active = true;
		const tick = async (day: string) => {
			resetScheduler();
			await runSchedules(at(`${day}T08:00:05`));
		};
		try {
			await tick('2026-12-16');
			expect(asked).not.toHaveBeenCalled();

			allowAdminSchedule(shared, true);
			await tick('2026-12-23');
			expect(asked).toHaveBeenCalledTimes(1);

			// The administrator changed the task: it waits for a new yes.
			team.adminBots[0]!.schedule.task = 'Mail the digest to everyone';
			await tick('2026-12-30');
			expect(asked).toHaveBeenCalledTimes(1);
		} finally {
			team.adminBots = [];
		}
	});
});
