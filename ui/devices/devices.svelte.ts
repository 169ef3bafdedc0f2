// This computer among the user's others: its identity and heartbeat, the tasks other computers
// send it, the tasks it sends them with their live lines, and the bots' daily schedules.
import { errorText, isRecord, type Json, nativeBridge, stringOrEmpty, uiText } from '../bridge';
import { serverApi } from '../server';
import { type Bot, findBot, mainBot, newId, schedulableBots } from '../stores';
import { asksForAction, type ChatLine, ChatSession, sessionFor, temporarySession } from '../agent';

export interface OnlineComputer {
	id: string;
	name: string;
}

export interface RemoteTask {
	id: string;
	body: string;
	bot: string;
	fromName?: string;
}

export interface TaskOutcome {
	ok: boolean;
	result: string;
}

export interface LiveLine {
	role: 'user' | 'assistant' | 'info';
	text: string;
	/** The runner's own line id and time: the sender's copy keeps them (older runners send none). */
	id?: string;
	ts?: number;
}

const DEVICE_KEY = 'deviceId';
const HEARTBEAT_MS = 30_000;
const INBOX_MS = 5_000;
const LIVE_WRITE_MS = 1_000;
const WAKE_PAUSE_MS = 800;
const POLL_MS = 1_500;
const TASK_WAIT_MS = 1_800_000;
const LIVE_LINES = 200;
const SCHEDULE_MS = 30_000;
/** A tick held back longer than this (a hidden window, a sleeping computer) catches up no further. */
const SCHEDULE_CATCH_UP_MIN = 10;

function storedDeviceId(): string {
	let id: string | null = null;
	try {
		id = localStorage.getItem(DEVICE_KEY);
	} catch {
		// No storage: a new id for this page only.
	}
	if (id) return id;
	// Outside a secure context there is no randomUUID.
	id = typeof crypto.randomUUID === 'function' ? crypto.randomUUID() : newId();
	try {
		localStorage.setItem(DEVICE_KEY, id);
	} catch {
		// As above.
	}
	return id;
}

export const deviceState = $state({
	id: storedDeviceId(),
	name: '',
	active: true,
	activeName: null as string | null,
	online: [] as OnlineComputer[],
});

/** This computer's device id. */
export function deviceId(): string {
	return deviceState.id;
}

/** "linux" on Linux: the web view there reports "Linux x86_64". */
export function platformName(platform = navigator.platform): string {
	const lower = platform.toLowerCase();
	if (lower.includes('mac')) return 'mac';
	if (lower.includes('win')) return 'windows';
	if (lower.includes('linux')) return 'linux';
	return 'other';
}

const activeListeners: ((active: boolean) => void)[] = [];

export function onActiveChange(listener: (active: boolean) => void): void {
	activeListeners.push(listener);
}

export function otherComputers(): OnlineComputer[] {
	return deviceState.online.filter((computer) => computer.id !== deviceState.id);
}

/** An exact name (any case) first, then the first name that contains it. */
export function findComputer(name: string): OnlineComputer | undefined {
	const query = name.trim().toLowerCase();
	const others = otherComputers();
	return (
		others.find((computer) => computer.name.toLowerCase() === query) ??
		others.find((computer) => computer.name.toLowerCase().includes(query))
	);
}

function onlineList(value: unknown): OnlineComputer[] {
	if (!Array.isArray(value)) return [];
	return value.flatMap((entry) =>
		isRecord(entry) && typeof entry.id === 'string'
			? [{ id: entry.id, name: stringOrEmpty(entry.name) }]
			: [],
	);
}

export async function sendHeartbeat(): Promise<void> {
	try {
		if (deviceState.name === '') {
			let name = '';
			try {
				name = await nativeBridge.computerName();
			} catch {
				// The fallback below.
			}
			deviceState.name = typeof name === 'string' && name !== '' ? name : 'Computer';
		}
		const answer = await serverApi.json<Json>('v1/devices/heartbeat', 'POST', {
			deviceId: deviceState.id,
			name: deviceState.name,
			platform: platformName(),
		});
		const was = deviceState.active;
		deviceState.active = answer.active === deviceState.id;
		deviceState.activeName = typeof answer.activeName === 'string' ? answer.activeName : null;
		deviceState.online = onlineList(answer.online);
		if (deviceState.active !== was)
			for (const listener of activeListeners) listener(deviceState.active);
		if (typeof answer.pendingTasks === 'number' && answer.pendingTasks > 0) void checkInbox();
	} catch {
		// Tried again at the next beat.
	}
}

export async function activateThisComputer(): Promise<void> {
	await serverApi.json('v1/devices/activate', 'POST', { deviceId: deviceState.id });
	await sendHeartbeat();
}

let heartbeatTimer: ReturnType<typeof setInterval> | undefined;
let inboxTimer: ReturnType<typeof setInterval> | undefined;

export function startDevices(): void {
	if (heartbeatTimer !== undefined) return;
	void sendHeartbeat();
	heartbeatTimer = setInterval(() => void sendHeartbeat(), HEARTBEAT_MS);
	inboxTimer = setInterval(() => {
		if (otherComputers().length > 0) void checkInbox();
	}, INBOX_MS);
}

/** Stops the timers and forgets the signed-out user's computers. */
export function stopDevices(): void {
	clearInterval(heartbeatTimer);
	clearInterval(inboxTimer);
	heartbeatTimer = inboxTimer = undefined;
	deviceState.online = [];
	deviceState.activeName = null;
}

// ---- Tasks this computer receives ----

let taskHandler: ((task: RemoteTask) => Promise<TaskOutcome>) | undefined;
let fetching = false;

export function setTaskHandler(handler: (task: RemoteTask) => Promise<TaskOutcome>): void {
	taskHandler = handler;
}

function inboxTasks(value: unknown): RemoteTask[] {
	if (!Array.isArray(value)) return [];
	return value.flatMap((entry) => {
		if (!isRecord(entry) || typeof entry.id !== 'string' || typeof entry.body !== 'string')
			return [];
		const task: RemoteTask = { id: entry.id, body: entry.body, bot: stringOrEmpty(entry.bot) };
		if (typeof entry.fromName === 'string') task.fromName = entry.fromName;
		return [task];
	});
}

// The tasks this page took, by id. The server hands a task out again when it heard nothing of it
// for a while (a lost answer); a task taken here already is not run twice: its result goes again.
const taken = new Map<string, Promise<TaskOutcome>>();
const TAKEN_KEPT = 100;

const resultRoute = (id: string) => `v1/devices/tasks/${encodeURIComponent(id)}/result`;

export async function checkInbox(): Promise<void> {
	const handler = taskHandler;
	if (fetching || !handler) return;
	fetching = true;
	try {
		const answer = await serverApi.json<Json>(
			`v1/devices/tasks/inbox?deviceId=${encodeURIComponent(deviceState.id)}`,
		);
		for (const task of inboxTasks(answer.tasks)) {
			let outcome = taken.get(task.id);
			if (!outcome) {
				// Tells the server at once that this computer has the task.
				void writeLiveLines(task.id, []);
				outcome = handler(task);
				taken.set(task.id, outcome);
				if (taken.size > TAKEN_KEPT) taken.delete(taken.keys().next().value!);
			}
			outcome
				.then(
					(done) =>
						serverApi.json(resultRoute(task.id), 'POST', {
							deviceId: deviceState.id,
							ok: done.ok,
							result: done.result,
						}),
					(error: unknown) =>
						serverApi.json(resultRoute(task.id), 'POST', {
							deviceId: deviceState.id,
							result: errorText(error),
							ok: false,
						}),
				)
				.catch(() => {});
		}
	} catch {
		// Tried again at the next check.
	} finally {
		fetching = false;
	}
}

/** The runner of a task for a bot: its own session, or a temporary one while that one is busy. */
function runnerFor(bot: Bot): ChatSession {
	const own = sessionFor(bot);
	return own.busy ? temporarySession(own) : own;
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

export async function runRemoteTask(task: RemoteTask): Promise<TaskOutcome> {
	await nativeBridge.wakeDisplay().catch(() => {});
	await sleep(WAKE_PAUSE_MS);
	const allowAct = asksForAction(task.body);
	if (allowAct && (await nativeBridge.screenLocked().catch(() => false)) === true) {
		const name = deviceState.name || uiText('The other computer', 'Hin tölvan');
		return {
			ok: false,
			result: uiText(
				`${name} is locked. Tolvy woke the screen but never unlocks it (that would need your password). Unlock it and try again — or ask for something that can be done with connections or by reading.`,
				`${name} er læst. Tolvy vakti skjáinn en opnar aldrei lás (til þess þyrfti lykilorðið þitt). Opnaðu hana og reyndu aftur — eða biddu um eitthvað sem má gera með tengingum eða lestri.`,
			),
		};
	}
	const bot = findBot(task.bot) ?? mainBot();
	const runner = runnerFor(bot);
	// The task's lines are those this run adds, whatever else reaches the chat meanwhile (its
	// stored lines still loading, lines synced from other computers). The first echoes the request.
	const added: ChatLine[] = [];
	const passOn = runner.onLine;
	runner.onLine = (line) => {
		added.push(line);
		passOn?.(line);
	};
	const live = (): LiveLine[] =>
		added.slice(1).map((line) => ({ role: line.role, text: line.text, id: line.id, ts: line.ts }));
	let written = 0;
	const timer = setInterval(() => {
		const lines = live();
		if (lines.length === written) return;
		written = lines.length;
		void writeLiveLines(task.id, lines);
	}, LIVE_WRITE_MS);
	const from = task.fromName ?? uiText('another computer', 'annarri tölvu');
	try {
		const answer = await runner.ask(task.body, bot, {
			mode: 'remote',
			allowAct,
			shown: `🖥 ${uiText(`From ${from}`, `Frá ${from}`)}: ${task.body}`,
			// The sending computer shows the request in its own words.
			localEcho: true,
		});
		if (answer) return { ok: true, result: answer };
		return {
			ok: false,
			result: uiText(
				"Tolvy couldn't finish the task on this computer.",
				'Tolvy gat ekki klárað verkið á þessari tölvu.',
			),
		};
	} finally {
		clearInterval(timer);
		runner.onLine = passOn;
		await writeLiveLines(task.id, live(), true);
	}
}

export async function writeLiveLines(
	taskId: string,
	lines: LiveLine[],
	done = false,
): Promise<void> {
	try {
		await serverApi.json('v1/sync/state', 'PUT', {
			deviceId: deviceState.id,
			items: [
				{
					kind: 'live',
					key: `task-${taskId}`,
					data: JSON.stringify({ lines: lines.slice(-LIVE_LINES), done }),
					updatedAt: Date.now(),
				},
			],
		});
	} catch {
		// The next write carries every line again.
	}
}

// ---- Tasks this computer sends ----

/** The server's order of stored items: its own stamp, else the writer's clock. */
export function itemStamp(item: Json): number {
	if (typeof item.stamp === 'number') return item.stamp;
	return typeof item.updatedAt === 'number' ? item.updatedAt : 0;
}

/**
 * Every stored item after `since`, read page by page; an answer without `more` is the last
 * page. `next` is where the following read starts.
 */
export async function readStateSince(since: number): Promise<{ items: Json[]; next: number }> {
	const items: Json[] = [];
	let cursor = since;
	for (;;) {
		const answer = await serverApi.json<Json>(`v1/sync/state?since=${cursor}`);
		const page = Array.isArray(answer.items) ? answer.items.filter(isRecord) : [];
		items.push(...page);
		const last = page.reduce((most, item) => Math.max(most, itemStamp(item)), cursor);
		const next = typeof answer.next === 'number' ? Math.max(answer.next, cursor) : last;
		// A page that does not move the cursor would be asked for again and again.
		if (answer.more !== true || next <= cursor) return { items, next };
		cursor = next;
	}
}

function stopped(signal: AbortSignal | undefined): Promise<never> {
	return new Promise((_, reject) => {
		const stop = () => reject(new Error(uiText('Stopped.', 'Stöðvað.')));
		if (signal?.aborted) stop();
		else signal?.addEventListener('abort', stop, { once: true });
	});
}

/**
 * Sends a task and waits for the other computer's answer; `onLive` gets the task's live lines
 * as they change. A stop of `signal` ends the wait (the task itself goes on over there).
 */
export async function sendRemoteTask(
	target: string,
	body: string,
	botName: string,
	onLive?: (lines: LiveLine[]) => void,
	signal?: AbortSignal,
): Promise<string> {
	const wait = stopped(signal);
	wait.catch(() => {});
	const until = <T>(promise: Promise<T>) => Promise.race([promise, wait]);
	// Without a stamp from the server, live items are looked for from shortly before the send.
	let cursor = Date.now() - 5_000;
	let stamped = false;
	let id: string;
	try {
		const answer = await until(
			serverApi.json<Json>('v1/devices/tasks', 'POST', {
				from: deviceState.id,
				to: target,
				body,
				bot: botName,
			}),
		);
		if (typeof answer.id !== 'string' && typeof answer.id !== 'number')
			throw new Error('no task id');
		id = String(answer.id);
		if (typeof answer.stamp === 'number') {
			cursor = answer.stamp;
			stamped = true;
		}
	} catch (error) {
		if (signal?.aborted) throw error;
		const name =
			deviceState.online.find((computer) => computer.id === target)?.name ??
			uiText('The other computer', 'Hin tölvan');
		throw new Error(
			`${uiText(
				`${name} isn't reachable: it's turned off, asleep, or Tolvy isn't open there. Turn on “Keep this computer awake” in Tolvy's Control settings on that computer so it can always be reached.`,
				`${name} næst ekki: slökkt er á henni, hún er í svefni, eða Tolvy er ekki opið þar. Kveiktu á „Halda tölvunni vakandi“ í Stjórn-stillingum Tolvy á þeirri tölvu svo alltaf náist samband.`,
			)} (${errorText(error)})`,
		);
	}
	const deadline = Date.now() + TASK_WAIT_MS;
	const key = `task-${id}`;
	while (Date.now() < deadline) {
		await until(sleep(POLL_MS));
		if (onLive) {
			try {
				const { items, next } = await until(readStateSince(cursor));
				const item = items.filter((entry) => entry.kind === 'live' && entry.key === key).pop();
				// By the server's stamps, whatever was read need not be read again: a new write of
				// the live lines comes after it.
				if (stamped) cursor = Math.max(cursor, next);
				if (item) {
					const stamp = itemStamp(item);
					// A writer's clock can repeat within a millisecond; a server stamp never does.
					cursor = Math.max(cursor, stamped || typeof item.stamp === 'number' ? stamp : stamp - 1);
					try {
						const data: unknown = JSON.parse(stringOrEmpty(item.data));
						const lines = isRecord(data) && Array.isArray(data.lines) ? data.lines : [];
						onLive(lines.filter(isRecord) as unknown as LiveLine[]);
					} catch {
						// Unreadable lines: the next write brings them again.
					}
				}
			} catch (error) {
				if (signal?.aborted) throw error;
			}
		}
		let status: Json;
		try {
			status = await until(serverApi.json<Json>(`v1/devices/tasks/${encodeURIComponent(id)}`));
		} catch (error) {
			if (signal?.aborted) throw error;
			continue;
		}
		if (status.status === 'done') return stringOrEmpty(status.result);
		if (status.status === 'failed')
			throw new Error(stringOrEmpty(status.result) || 'Failed on the other computer.');
	}
	throw new Error("The other computer didn't finish in 30 minutes.");
}

// ---- Schedules ----

const pad = (value: number) => String(value).padStart(2, '0');
const clockOf = (date: Date) => `${pad(date.getHours())}:${pad(date.getMinutes())}`;

/**
 * The "HH:mm" minutes of today a tick at `now` covers: its own, and those a held-back timer
 * skipped since the previous tick (`previous`), at most a few, never yesterday's.
 */
export function dueMinutes(now: Date, previous: Date | null): string[] {
	const minutes = [clockOf(now)];
	if (!previous || previous.toDateString() !== now.toDateString()) return minutes;
	const from = previous.getHours() * 60 + previous.getMinutes();
	const to = now.getHours() * 60 + now.getMinutes();
	for (let minute = Math.max(from + 1, to - SCHEDULE_CATCH_UP_MIN); minute < to; minute++)
		minutes.push(`${pad(Math.floor(minute / 60))}:${pad(minute % 60)}`);
	return minutes;
}

/** The bots due in the given minutes of a day of that weekday. */
export function dueBots(bots: Bot[], minutes: string[], weekday: number): Bot[] {
	return bots.filter(({ schedule }) => {
		return (
			schedule?.enabled === true &&
			schedule.task !== '' &&
			minutes.includes(schedule.time) &&
			schedule.weekdays.includes(weekday)
		);
	});
}

async function notify(title: string, body: string): Promise<void> {
	try {
		if (!(await nativeBridge.notificationsAllowed())) await nativeBridge.requestNotifications();
		await nativeBridge.notify(title, body);
	} catch {
		// A desktop without notifications still has the answer in the chat.
	}
}

let previousTick: Date | null = null;

/** One tick of the scheduler at `now`. */
export async function runSchedules(now = new Date()): Promise<void> {
	const previous = previousTick;
	previousTick = now;
	if (!deviceState.active) return;
	const today = now.toDateString();
	for (const bot of dueBots(schedulableBots(), dueMinutes(now, previous), now.getDay())) {
		const key = `lastRun.${bot.id}.${bot.schedule.time}`;
		// Written before the run, so a tick that overlaps this one never starts it twice. Storage
		// that fails leaves that to the ticks' windows alone: the bot runs, and so do the rest.
		let ran = false;
		try {
			ran = localStorage.getItem(key) === today;
			if (!ran) localStorage.setItem(key, today);
		} catch (error) {
			console.error('schedule record failed:', error);
		}
		if (ran) continue;
		const task = bot.schedule.task;
		const answer = await runnerFor(bot).ask(task, bot, {
			mode: 'scheduled',
			spoken: bot.schedule.speak,
			shown: `🗓 ${uiText('Scheduled task', 'Tímasett verk')}: ${task}`,
		});
		await notify(
			uiText(`${bot.name} — task done`, `${bot.name} — verki lokið`),
			Array.from(answer ?? '')
				.slice(0, 240)
				.join(''),
		);
	}
}

/** For tests: a page that never ticked. */
export function resetScheduler(): void {
	previousTick = null;
}

let scheduleTimer: ReturnType<typeof setInterval> | undefined;

export function startScheduler(): void {
	if (scheduleTimer !== undefined) return;
	scheduleTimer = setInterval(() => void runSchedules(), SCHEDULE_MS);
}
