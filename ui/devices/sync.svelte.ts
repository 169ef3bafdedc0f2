// The copy of this computer's bots, settings, custom connections, chats and screen memory in the
// user's account on the server, and what the user's other computers stored there.
import { errorText, isRecord, type Json, nativeBridge, type SyncFrame, uiText } from '../bridge';
import { serverApi, ServerError } from '../server';
import {
	accountState,
	allBots,
	type Bot,
	isSettingKey,
	mergeTeamDocument,
	setSetting,
	SETTING_KEYS,
	type SettingKey,
	settingsState,
	team,
	teamDocument,
} from '../stores';
import { connectionsState, normaliseConnections, saveCustomConnections } from '../connections';
import { type ChatLine, chatResetAt, type ChatSession, sessionFor } from '../agent';
import { deviceState, itemStamp, readStateSince } from './devices.svelte';

export interface SyncItem {
	kind: string;
	key: string;
	data: string;
	updatedAt: number;
	deviceId?: string;
	/** The server's own order of stored writes, strictly increasing. */
	stamp?: number;
}

export interface SyncUsage {
	bytes: number;
	quotaMB: number;
	screens: number;
}

const TICK_MS = 15_000;
const QUIET_TICK_MS = 55_000;
const MEMORY_PAGE = 500;
const MEMORY_PAGES = 20;
const UPLOAD_FRAMES = 200;
const UPLOAD_ROUNDS = 20;
const CHAT_LINES = 500;
/**
 * The most JSON text one upload request carries; a single larger document goes alone. The
 * server's bound for these routes is several MB.
 */
const REQUEST_BYTES = 1_000_000;

export const neverSynced: readonly string[] = ['recording'];
const KIND_ORDER = ['bots', 'conns', 'prefs', 'chat'];

function storedEnabled(): boolean {
	try {
		return localStorage.getItem('sync.enabled') === '1';
	} catch {
		return false;
	}
}

export const syncState = $state({
	enabled: storedEnabled(),
	running: false,
	last: 0,
	error: null as string | null,
	usage: null as SyncUsage | null,
});

/** Tells only whether a document changed since it was last pushed. */
export function syncHash(text: string): string {
	let h = 5381;
	for (let i = 0; i < text.length; i++) h = (Math.imul(h, 33) + text.charCodeAt(i)) | 0;
	return `${h >>> 0}:${text.length}`;
}

// Cursors and per-document marks belong to the signed-in user: a second account on this
// computer starts from nothing instead of from the first one's places.
function userId(): string | null {
	const id = accountState.user?.id;
	return typeof id === 'string' || typeof id === 'number' ? String(id) : null;
}

function userPrefix(): string {
	const id = userId();
	if (id === null) throw new Error('Not signed in.');
	return `sync.${id}.`;
}

function read(key: string): string | null {
	try {
		return localStorage.getItem(userPrefix() + key);
	} catch {
		return null;
	}
}

function write(key: string, value: string): void {
	localStorage.setItem(userPrefix() + key, value);
}

function forget(key: string): void {
	localStorage.removeItem(userPrefix() + key);
}

const readNumber = (key: string) => {
	const value = Number(read(key) ?? '0');
	return Number.isFinite(value) ? value : 0;
};

// ---- Documents ----

interface LocalItem {
	kind: string;
	key: string;
	data: string;
}

/** A bot's chat session once its file is in: chats are merged into it and sent from it. */
async function loadedSession(bot: Bot): Promise<ChatSession> {
	const session = sessionFor(bot);
	await session.whenLoaded();
	return session;
}

function prefsDocument(): string {
	const prefs: Record<string, unknown> = {};
	for (const key of SETTING_KEYS)
		if (!neverSynced.includes(key)) prefs[key] = $state.snapshot(settingsState[key]);
	return JSON.stringify(prefs);
}

const connsDocument = () => JSON.stringify($state.snapshot(connectionsState.custom));

/**
 * A bot's chat as it goes up: the session's chat file, lines not yet saved included, so that
 * nothing written here waits for the file.
 */
async function chatDocument(bot: Bot): Promise<string | null> {
	const session = await loadedSession(bot);
	// A new conversation with nothing in it yet still goes up: it ends the old one everywhere.
	if (session.lines.length === 0 && session.history.length === 0 && session.resetAt === 0)
		return null;
	return JSON.stringify(session.chatFile());
}

/** This computer's documents, in push order. */
export async function collectSyncItems(): Promise<LocalItem[]> {
	const items: LocalItem[] = [
		{ kind: 'bots', key: 'team', data: teamDocument() },
		{ kind: 'prefs', key: 'all', data: prefsDocument() },
		{ kind: 'conns', key: 'custom', data: connsDocument() },
	];
	for (const bot of team.bots) {
		const chat = await chatDocument(bot);
		if (chat !== null) items.push({ kind: 'chat', key: bot.id, data: chat });
	}
	return items;
}

/** This computer's own text of one document now; null when it has none. */
async function localDocument(kind: string, key: string): Promise<string | null> {
	if (kind === 'bots') return teamDocument();
	if (kind === 'prefs') return prefsDocument();
	if (kind === 'conns') return connsDocument();
	const bot = kind === 'chat' ? team.bots.find((entry) => entry.id === key) : undefined;
	return bot ? chatDocument(bot) : null;
}

function chatLines(value: unknown): ChatLine[] {
	return Array.isArray(value) ? (value.filter(isRecord) as unknown as ChatLine[]) : [];
}

/** One copy of a chat as the merge reads it: its lines and when its conversation began. */
export interface ChatCopy {
	lines: ChatLine[];
	resetAt: number;
}

function chatCopy(file: unknown): ChatCopy {
	return { lines: chatLines(isRecord(file) ? file.lines : null), resetAt: chatResetAt(file) };
}

/**
 * Another computer's copy of a chat merged into this computer's: the conversation begun last
 * (lines written before it began are dropped), each line's id once (this computer's copy wins),
 * lines that stay on the computer that made them left out unless `everyLine`, ordered by time,
 * the last 500. `ahead`: the result holds something the other copy lacks, a line or a later
 * beginning.
 */
export function mergeChats(
	own: ChatCopy,
	theirs: ChatCopy,
	everyLine = false,
): ChatCopy & { ahead: boolean } {
	const resetAt = Math.max(own.resetAt, theirs.resetAt);
	const seen = new Set<string>();
	const lines = [...own.lines, ...theirs.lines.filter((line) => everyLine || line.local !== true)]
		.filter((line) => {
			if (typeof line.id !== 'string' || seen.has(line.id)) return false;
			seen.add(line.id);
			return (Number(line.ts) || 0) >= resetAt;
		})
		.sort((a, b) => (Number(a.ts) || 0) - (Number(b.ts) || 0));
	const kept = lines.slice(-CHAT_LINES);
	const theirIds = new Set(theirs.lines.map((line) => line.id));
	const ahead = resetAt > theirs.resetAt || kept.some((line) => !theirIds.has(line.id));
	return { lines: kept, resetAt, ahead };
}

function parsedChat(text: string | null): Json {
	try {
		const parsed: unknown = typeof text === 'string' ? JSON.parse(text) : null;
		return isRecord(parsed) ? parsed : {};
	} catch {
		return {};
	}
}

/**
 * Takes another computer's chat into this one's, under its session when the bot is here (the
 * session's own lines, saved or not, stay); answers whether this computer's chat is ahead.
 */
async function mergeChat(botId: string, data: unknown): Promise<boolean> {
	if (!isRecord(data) || !Array.isArray(data.lines)) throw new Error('not a chat');
	const theirs = chatCopy(data);
	const bot = allBots().find((entry) => entry.id === botId);
	if (bot) {
		const session = await loadedSession(bot);
		const merged = mergeChats({ lines: session.lines, resetAt: session.resetAt }, theirs);
		session.takeMerged(merged.lines, merged.resetAt);
		// A busy session saves when its turn ends.
		await session.save();
		return merged.ahead;
	}
	// A bot not in this team has no session: its file takes the lines, and keeps its history
	// only while that is still the conversation shown.
	const own = parsedChat(await nativeBridge.chatLoad(botId).catch(() => null));
	const mine = chatCopy(own);
	const { lines, resetAt, ahead } = mergeChats(mine, theirs);
	const history = Array.isArray(own.history) && resetAt === mine.resetAt ? own.history : [];
	await nativeBridge.chatSave(
		botId,
		JSON.stringify({ lines, history, ...(resetAt > 0 ? { resetAt } : {}) }),
	);
	return ahead;
}

/** An untouched default bot taken over by the other team's: its lines go to that bot's chat. */
async function foldChat(from: Bot, to: string): Promise<void> {
	const target = team.bots.find((bot) => bot.id === to);
	if (!target) return;
	const source = await loadedSession(from);
	if (source.lines.length === 0) return;
	const session = await loadedSession(target);
	const merged = mergeChats(
		{ lines: session.lines, resetAt: session.resetAt },
		{ lines: source.lines, resetAt: source.resetAt },
		true,
	);
	session.takeMerged(merged.lines, merged.resetAt);
	await session.save();
}

/** Pulled settings reach the back end now, not at the next start. */
async function pushBackEndSettings(): Promise<void> {
	await nativeBridge
		.recorderSet({ interval: settingsState.interval, excluded: [...settingsState.excluded] })
		.catch((error: unknown) => console.warn('sync: recorder settings', error));
	await nativeBridge
		.keepAwake(settingsState.keepAwake)
		.catch((error: unknown) => console.warn('sync: keep-awake', error));
}

/**
 * Applies one pulled document; throws when it is not one this computer can take in. Answers
 * whether this computer's copy is ahead of it (holds something it lacks), so is to be sent.
 */
export async function applySyncItem(item: SyncItem): Promise<boolean> {
	const data: unknown = JSON.parse(item.data);
	switch (item.kind) {
		case 'bots': {
			const before = new Map(team.bots.map((bot) => [bot.id, bot]));
			const merge = mergeTeamDocument(item.data);
			if (!merge) throw new Error('not a team');
			for (const fold of merge.folded) await foldChat(before.get(fold.from)!, fold.to);
			return merge.ahead;
		}
		case 'prefs': {
			if (!isRecord(data)) throw new Error('not a settings object');
			for (const [key, value] of Object.entries(data))
				if (isSettingKey(key) && !neverSynced.includes(key))
					setSetting(key as SettingKey, value as never);
			await pushBackEndSettings();
			return false;
		}
		case 'conns':
			if (!Array.isArray(data)) throw new Error('not a connection list');
			connectionsState.custom = normaliseConnections(data);
			saveCustomConnections();
			return false;
		case 'chat':
			return mergeChat(item.key, data);
	}
	return false;
}

function pulledItems(value: unknown): SyncItem[] {
	if (!Array.isArray(value)) return [];
	return value.flatMap((entry) => {
		if (
			!isRecord(entry) ||
			typeof entry.kind !== 'string' ||
			typeof entry.key !== 'string' ||
			typeof entry.data !== 'string' ||
			typeof entry.updatedAt !== 'number'
		) {
			console.warn('sync: skipped a malformed item', entry);
			return [];
		}
		return [entry as unknown as SyncItem];
	});
}

const kindRank = (kind: string) => KIND_ORDER.indexOf(kind) + 1;
const showsEveryChat = () => settingsState.chatView === 'all';

/**
 * Notes the server's version of a document as seen here: its stamp is the base of this
 * computer's next write of it. When this computer's copy is ahead it is left marked as changed,
 * so that the next push sends it; otherwise its text now counts as sent.
 */
async function settle(item: SyncItem, ahead: boolean): Promise<void> {
	const doc = `${item.kind}.${item.key}`;
	write(`ts.${doc}`, String(Math.max(itemStamp(item as unknown as Json), readNumber(`ts.${doc}`))));
	const local = ahead ? null : await localDocument(item.kind, item.key);
	if (local === null) forget(`h.${doc}`);
	else write(`h.${doc}`, syncHash(local));
}

export async function pullState(): Promise<void> {
	// Chats left aside while each computer showed only its own come in once all are shown: the
	// first pull with every chat shown reads them all again.
	const again = showsEveryChat() && read('allChats') !== '1';
	const since = readNumber('since');
	const answer = await readStateSince(again ? 0 : since);
	const items = pulledItems(answer.items).sort((a, b) => kindRank(a.kind) - kindRank(b.kind));
	for (const item of items) {
		const stamp = itemStamp(item as unknown as Json);
		const doc = `${item.kind}.${item.key}`;
		const chat = item.kind === 'chat';
		if (chat && !showsEveryChat()) continue;
		const fresh = item.deviceId !== deviceState.id && stamp > readNumber(`ts.${doc}`);
		if (!fresh && !(again && chat)) continue;
		let ahead: boolean;
		try {
			ahead = await applySyncItem(item);
		} catch (error) {
			console.warn(`sync: skipped ${doc}:`, errorText(error));
			continue;
		}
		await settle(item, ahead);
	}
	write('since', String(Math.max(since, answer.next)));
	write('allChats', showsEveryChat() ? '1' : '0');
}

/** Groups items into requests of at most `bound` bytes of JSON each, one item at least. */
export function inBatches<T>(items: T[], bound = REQUEST_BYTES): T[][] {
	const batches: T[][] = [];
	let batch: T[] = [];
	let size = 0;
	for (const item of items) {
		const itemSize = JSON.stringify(item).length;
		if (batch.length > 0 && size + itemSize > bound) {
			batches.push(batch);
			batch = [];
			size = 0;
		}
		batch.push(item);
		size += itemSize;
	}
	if (batch.length > 0) batches.push(batch);
	return batches;
}

/** The stored documents a refused conditional write carries; null for any other failure. */
function conflictItems(error: unknown): SyncItem[] | null {
	if (!(error instanceof ServerError) || error.status !== 409) return null;
	if (error.code !== 'sync_conflict' && error.body.error !== 'sync_conflict') return null;
	return pulledItems(error.body.items);
}

/** One document's text for the server while each computer shows its own chat: everyone's lines. */
function chatForServer(own: string, stored: SyncItem): string {
	const mine = parsedChat(own);
	const { lines, resetAt } = mergeChats(chatCopy(mine), chatCopy(parsedChat(stored.data)), true);
	const history = Array.isArray(mine.history) ? mine.history : [];
	return JSON.stringify({ lines, history, ...(resetAt > 0 ? { resetAt } : {}) });
}

/** A stored version met on writing: taken in as a pull would, or kept aside for the next write. */
async function takeConflict(item: SyncItem, aside: Map<string, SyncItem>): Promise<void> {
	const doc = `${item.kind}.${item.key}`;
	if (item.kind === 'chat' && !showsEveryChat()) {
		aside.set(doc, item);
		return;
	}
	if (item.deviceId === deviceState.id && item.kind !== 'chat' && item.kind !== 'bots') {
		// This computer's own earlier write whose answer never came: sent again if it changed.
		write(`ts.${doc}`, String(itemStamp(item as unknown as Json)));
		write(`h.${doc}`, syncHash(item.data));
		return;
	}
	let ahead: boolean;
	try {
		ahead = await applySyncItem(item);
	} catch (error) {
		// The stored version is unusable here: this computer's copy replaces it.
		console.warn(`sync: replacing ${doc}:`, errorText(error));
		ahead = true;
	}
	await settle(item, ahead);
}

const PUSH_ROUNDS = 5;

/**
 * Sends every document changed here since it was last sent or taken in, each with the stamp of
 * the server's version it was made from. When another computer wrote in between, the server
 * refuses and hands its versions back: they are merged in and the merged documents are sent.
 */
export async function pushState(): Promise<void> {
	// While each computer shows its own chat, the server copy of a chat holds every computer's
	// lines: this computer writes it only over a version it has just read.
	const aside = new Map<string, SyncItem>();
	for (let round = 0; round < PUSH_ROUNDS; round++) {
		const changed = (await collectSyncItems()).filter(
			(item) => syncHash(item.data) !== read(`h.${item.kind}.${item.key}`),
		);
		if (changed.length === 0) return;
		const now = Date.now();
		const sent = new Map(
			changed.map((item) => {
				const doc = `${item.kind}.${item.key}`;
				const stored = aside.get(doc);
				const ownOnly = item.kind === 'chat' && !showsEveryChat();
				const out = {
					kind: item.kind,
					key: item.key,
					data: ownOnly && stored ? chatForServer(item.data, stored) : item.data,
					updatedAt: now,
					base: ownOnly
						? stored
							? itemStamp(stored as unknown as Json)
							: 0
						: readNumber(`ts.${doc}`),
				};
				return [out, item] as const;
			}),
		);
		let refused: SyncItem[] | null = null;
		// Each request is recorded once it is stored: a later failing one is sent again next run.
		for (const batch of inBatches([...sent.keys()])) {
			let answer: Json;
			try {
				answer = await serverApi.json<Json>('v1/sync/state', 'PUT', {
					deviceId: deviceState.id,
					items: batch,
				});
			} catch (error) {
				refused = conflictItems(error);
				if (!refused) throw error;
				break;
			}
			const stamp = isRecord(answer) && typeof answer.stamp === 'number' ? answer.stamp : null;
			batch.forEach((out, index) => {
				const doc = `${out.kind}.${out.key}`;
				write(`h.${doc}`, syncHash(sent.get(out)!.data));
				// The request's items took the stamps ending at its stamp, in order.
				write(`ts.${doc}`, String(stamp === null ? now : stamp - (batch.length - 1 - index)));
			});
		}
		if (!refused) return;
		for (const item of refused) await takeConflict(item, aside);
	}
	throw new Error(
		uiText(
			'Another computer kept changing the same data. Sync tries again shortly.',
			'Önnur tölva breytti sífellt sömu gögnum. Samstillingin reynir aftur innan skamms.',
		),
	);
}

function frames(value: unknown): SyncFrame[] {
	return Array.isArray(value) ? (value.filter(isRecord) as unknown as SyncFrame[]) : [];
}

export async function pullMemory(): Promise<void> {
	let after = read('memAfter') ?? '0';
	const own = `${deviceState.id}:`;
	for (let page = 0; page < MEMORY_PAGES; page++) {
		const answer = await serverApi.json<Json>(
			`v1/sync/memory?after=${encodeURIComponent(after)}&limit=${MEMORY_PAGE}`,
		);
		const others = frames(answer.items)
			.filter((frame) => typeof frame.key === 'string' && !frame.key.startsWith(own))
			.map((frame) => ({ ...frame, id: 0 }));
		if (others.length > 0) await nativeBridge.importFrames(others);
		if (answer.next !== undefined && answer.next !== null) {
			after = String(answer.next);
			write('memAfter', after);
		}
		if (answer.more !== true) return;
	}
}

export async function pushMemory(): Promise<void> {
	for (let round = 0; round < UPLOAD_ROUNDS; round++) {
		const waiting = await nativeBridge.unsynced(UPLOAD_FRAMES);
		if (!Array.isArray(waiting) || waiting.length === 0) return;
		const keyed = waiting.map((frame) => ({ ...frame, key: `${deviceState.id}:${frame.id}` }));
		for (const batch of inBatches(keyed)) {
			await serverApi.json('v1/sync/memory', 'POST', { items: batch });
			await nativeBridge.markSynced(batch.map((frame) => [frame.id, frame.lastSeen]));
		}
	}
}

async function fetchUsage(): Promise<SyncUsage> {
	const answer = await serverApi.json<Json>('v1/sync/usage');
	const number = (value: unknown) => (typeof value === 'number' ? value : 0);
	return {
		bytes: number(answer.bytes),
		quotaMB: number(answer.quotaMB),
		screens: number(answer.screens),
	};
}

/** The back end's frame marks say what was uploaded for one user: another user starts afresh. */
async function claimFrameMarks(): Promise<void> {
	const id = userId()!;
	const holder = localStorage.getItem('sync.framesUser');
	if (holder === id) return;
	if (holder !== null) await nativeBridge.resetSync();
	localStorage.setItem('sync.framesUser', id);
}

export async function runSync(): Promise<void> {
	if (!syncState.enabled || syncState.running || userId() === null) return;
	syncState.running = true;
	syncState.error = null;
	try {
		await claimFrameMarks();
		await pullState();
		await pushState();
		await pullMemory();
		await pushMemory();
		syncState.last = Date.now();
		syncState.usage = await fetchUsage().catch(() => syncState.usage);
	} catch (error) {
		syncState.error = errorText(error);
	} finally {
		syncState.running = false;
	}
}

let tick: ReturnType<typeof setInterval> | undefined;

export function startSync(): void {
	if (tick !== undefined) return;
	void runSync();
	tick = setInterval(() => {
		if (settingsState.chatView === 'all' || Date.now() - syncState.last > QUIET_TICK_MS)
			void runSync();
	}, TICK_MS);
}

/** A sign-out ends the tick; the next sign-in starts it again. */
export function stopSync(): void {
	clearInterval(tick);
	tick = undefined;
	syncState.last = 0;
	syncState.error = null;
	syncState.usage = null;
}

export async function setSyncEnabled(on: boolean): Promise<void> {
	syncState.enabled = on;
	localStorage.setItem('sync.enabled', on ? '1' : '0');
	if (on) await runSync();
}

export async function deleteServerCopy(): Promise<void> {
	const prefix = userPrefix();
	await serverApi.json('v1/sync', 'DELETE');
	for (let i = localStorage.length - 1; i >= 0; i--) {
		const key = localStorage.key(i);
		if (key?.startsWith(prefix)) localStorage.removeItem(key);
	}
	await nativeBridge.resetSync();
	syncState.usage = await fetchUsage().catch(() => null);
}
