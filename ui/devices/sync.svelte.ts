// The copy of this computer's bots, settings, custom connections, chats and screen memory in the
// user's account on the server, and what the user's other computers stored there.
import { nativeBridge } from '../bridge/native';
import type { SyncFrame } from '../bridge/types';
import { serverApi } from '../server/client.svelte';
import { accountState } from '../stores/account.svelte';
import { applyTeamDocument, team, teamDocument } from '../stores/bots.svelte';
import {
	isSettingKey,
	setSetting,
	settingsState,
	SETTING_KEYS,
	type SettingKey,
} from '../stores/settings.svelte';
import {
	connectionsState,
	normaliseConnections,
	saveCustomConnections,
} from '../connections/store.svelte';
import { sessionFor, type ChatLine } from '../agent/session.svelte';
import { deviceState, itemStamp } from './devices.svelte';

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

type Json = Record<string, unknown>;
const isRecord = (value: unknown): value is Json =>
	typeof value === 'object' && value !== null && !Array.isArray(value);
const errorText = (error: unknown): string =>
	error instanceof Error ? error.message : String(error);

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

const readNumber = (key: string) => {
	const value = Number(read(key) ?? '0');
	return Number.isFinite(value) ? value : 0;
};

// ---- Documents ----

/** This computer's documents, in push order. */
export async function collectSyncItems(): Promise<{ kind: string; key: string; data: string }[]> {
	const prefs: Record<string, unknown> = {};
	for (const key of SETTING_KEYS)
		if (!neverSynced.includes(key)) prefs[key] = $state.snapshot(settingsState[key]);
	const items = [
		{ kind: 'bots', key: 'team', data: teamDocument() },
		{ kind: 'prefs', key: 'all', data: JSON.stringify(prefs) },
		{
			kind: 'conns',
			key: 'custom',
			data: JSON.stringify($state.snapshot(connectionsState.custom)),
		},
	];
	for (const bot of team.bots) {
		const chat = await nativeBridge.chatLoad(bot.id).catch(() => null);
		if (typeof chat === 'string') items.push({ kind: 'chat', key: bot.id, data: chat });
	}
	return items;
}

function chatLines(value: unknown): ChatLine[] {
	return Array.isArray(value) ? (value.filter(isRecord) as unknown as ChatLine[]) : [];
}

async function mergeChat(botId: string, data: unknown): Promise<void> {
	if (!isRecord(data) || !Array.isArray(data.lines)) throw new Error('not a chat');
	if (settingsState.chatView !== 'all') return;
	let own: Json = {};
	try {
		const text = await nativeBridge.chatLoad(botId);
		const parsed: unknown = typeof text === 'string' ? JSON.parse(text) : null;
		if (isRecord(parsed)) own = parsed;
	} catch {
		// An unreadable file here counts as an empty chat.
	}
	const seen = new Set<string>();
	const lines = [...chatLines(own.lines), ...chatLines(data.lines)].filter((line) => {
		if (typeof line.id !== 'string' || seen.has(line.id)) return false;
		seen.add(line.id);
		return true;
	});
	lines.sort((a, b) => (Number(a.ts) || 0) - (Number(b.ts) || 0));
	const history = Array.isArray(own.history) ? own.history : [];
	await nativeBridge.chatSave(botId, JSON.stringify({ lines: lines.slice(-CHAT_LINES), history }));
	const bot = team.bots.find((entry) => entry.id === botId);
	if (bot) {
		const session = sessionFor(bot);
		if (!session.busy) await session.load();
	}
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

/** Applies one pulled document; throws when it is not one this computer can take in. */
export async function applySyncItem(item: SyncItem): Promise<void> {
	const data: unknown = JSON.parse(item.data);
	switch (item.kind) {
		case 'bots':
			if (!applyTeamDocument(item.data)) throw new Error('not a team');
			return;
		case 'prefs': {
			if (!isRecord(data)) throw new Error('not a settings object');
			for (const [key, value] of Object.entries(data))
				if (isSettingKey(key) && !neverSynced.includes(key))
					setSetting(key as SettingKey, value as never);
			await pushBackEndSettings();
			return;
		}
		case 'conns':
			if (!Array.isArray(data)) throw new Error('not a connection list');
			connectionsState.custom = normaliseConnections(data);
			saveCustomConnections();
			return;
		case 'chat':
			await mergeChat(item.key, data);
			return;
	}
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

export async function pullState(): Promise<void> {
	const since = readNumber('since');
	const answer = await serverApi.json<Json>(`v1/sync/state?since=${since}`);
	const items = pulledItems(answer.items).sort((a, b) => kindRank(a.kind) - kindRank(b.kind));
	let cursor = since;
	const applied = new Set<string>();
	for (const item of items) {
		const stamp = itemStamp(item as unknown as Json);
		cursor = Math.max(cursor, stamp);
		const doc = `${item.kind}.${item.key}`;
		if (item.deviceId === deviceState.id || stamp <= readNumber(`ts.${doc}`)) continue;
		try {
			await applySyncItem(item);
		} catch (error) {
			console.warn(`sync: skipped ${doc}:`, errorText(error));
			continue;
		}
		write(`ts.${doc}`, String(stamp));
		applied.add(doc);
	}
	if (applied.size > 0) {
		// The version just taken in is not this computer's change to push back.
		for (const item of await collectSyncItems()) {
			const doc = `${item.kind}.${item.key}`;
			if (applied.has(doc)) write(`h.${doc}`, syncHash(item.data));
		}
	}
	write('since', String(cursor));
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

export async function pushState(): Promise<void> {
	const changed = (await collectSyncItems())
		.filter((item) => syncHash(item.data) !== read(`h.${item.kind}.${item.key}`))
		.map((item) => ({ ...item, updatedAt: Date.now() }));
	// Each request is recorded once it is stored: a later failing one is sent again next run.
	for (const batch of inBatches(changed)) {
		const answer = await serverApi.json<Json>('v1/sync/state', 'PUT', {
			deviceId: deviceState.id,
			items: batch,
		});
		const stamp = isRecord(answer) && typeof answer.stamp === 'number' ? answer.stamp : null;
		for (const item of batch) {
			write(`h.${item.kind}.${item.key}`, syncHash(item.data));
			write(`ts.${item.kind}.${item.key}`, String(stamp ?? item.updatedAt));
		}
	}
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
