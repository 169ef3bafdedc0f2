// The server copy of this computer's data: what goes up, what comes down, and the bounds.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { accountState, addBot, type Bot, makeBot, settingsState, team } from '../stores';
import { connectionsState } from '../connections';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { type ChatLine, sessionFor } from '../agent';
import { ServerError } from '../server';
import { deviceState } from './devices.svelte';
import { fakeServer } from '../test/fake-server';
import {
	collectSyncItems,
	deleteServerCopy,
	inBatches,
	runSync,
	setSyncEnabled,
	syncHash,
	syncState,
	type SyncItem,
} from './sync.svelte';

type Stored = SyncItem & { deviceId: string; stamp: number };
type Written = SyncItem & { base?: number };

/**
 * The server's sync store: one version per document, stamped in the order it was stored, read
 * in pages of three, and written only over the version a writer names as its base.
 */
function syncServer() {
	const docs = new Map<string, Stored>();
	let stamp = 100;
	const frames: Record<string, unknown>[] = [];
	const store = (deviceId: string, item: SyncItem) => {
		stamp += 1;
		docs.set(`${item.kind}/${item.key}`, { ...item, deviceId, stamp });
		return stamp;
	};
	const hooks = { beforePut: () => {} };
	const server = fakeServer({
		'GET v1/sync/state': (_, query) => {
			const since = Number(query.get('since'));
			const after = [...docs.values()]
				.filter((doc) => doc.stamp > since)
				.sort((a, b) => a.stamp - b.stamp);
			const page = after.slice(0, 3);
			return { items: page, next: page.at(-1)?.stamp ?? since, more: after.length > 3 };
		},
		'PUT v1/sync/state': (body) => {
			hooks.beforePut();
			hooks.beforePut = () => {};
			const items = body.items as Written[];
			const stored = (item: Written) => docs.get(`${item.kind}/${item.key}`);
			const newer = items.filter(
				(item) => item.base !== undefined && (stored(item)?.stamp ?? 0) > item.base,
			);
			if (newer.length > 0)
				throw new ServerError('Changed meanwhile.', 'sync_conflict', '', 409, {
					error: 'Changed meanwhile.',
					code: 'sync_conflict',
					items: newer.map(stored),
				});
			let last = 0;
			for (const { base: _, ...item } of items) last = store(body.deviceId as string, item);
			return { stamp: last };
		},
		'GET v1/sync/memory': (_, query) => {
			const after = Number(query.get('after'));
			const limit = Number(query.get('limit'));
			const page = frames.slice(after, after + limit);
			return {
				items: page,
				next: String(after + page.length),
				more: after + limit < frames.length,
			};
		},
		'POST v1/sync/memory': (body) => {
			frames.push(...(body.items as Record<string, unknown>[]));
			return {};
		},
		'GET v1/sync/usage': () => ({ bytes: 10, quotaMB: 100, screens: frames.length }),
		'DELETE v1/sync': () => {
			docs.clear();
			frames.length = 0;
			return {};
		},
	});
	/** The lines of the stored chat of a bot. */
	const chatOf = (id: string): ChatLine[] => JSON.parse(docs.get(`chat/${id}`)!.data).lines;
	return { ...server, docs, frames, store, hooks, chatOf };
}

const line = (id: string, ts: number, text = id, extra: Partial<ChatLine> = {}): ChatLine => ({
	id,
	role: 'user',
	text,
	ts,
	...extra,
});
const chatFile = (...lines: ChatLine[]) => JSON.stringify({ lines, history: [] });
const texts = (lines: ChatLine[]) => lines.map((entry) => entry.text);

let shell: FakeShell;
let ari: Bot;
let chats: Map<string, string>;

const pushedKinds = (server: ReturnType<typeof syncServer>) =>
	server
		.bodies('PUT v1/sync/state')
		.flatMap((body) => (body.items as SyncItem[]).map((item) => item.kind));

beforeEach(async () => {
	localStorage.clear();
	shell = installFakeShell();
	chats = new Map();
	shell.answer('chat_load', ({ id }: Record<string, unknown>) => chats.get(id as string) ?? null);
	shell.answer('chat_save', ({ id, json }: Record<string, unknown>) => {
		chats.set(id as string, json as string);
		return null;
	});
	shell.answer('memory_unsynced', []);
	ari = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
	team.adminBots = [];
	team.bots = [ari];
	team.mainId = ari.id;
	team.currentId = ari.id;
	settingsState.chatView = 'this';
	settingsState.recording = true;
	connectionsState.custom = [];
	accountState.user = { id: 7, email: 'a@b.c' };
	await setSyncEnabled(false);
	syncState.error = null;
	syncState.last = 0;
	vi.spyOn(console, 'warn').mockImplementation(() => {});
});
afterEach(() => vi.restoreAllMocks());

describe('sync', () => {
	it.each([
		['', '5381:0'],
		['abc', '193485963:3'],
	])('hashes %j as %s', (text, hash) => {
		expect(syncHash(text)).toBe(hash);
	});

	it('uploads every document once, then only what changed', async () => {
		chats.set(ari.id, chatFile(line('a', 1)));
		const server = syncServer();
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		expect(pushedKinds(server)).toEqual(['bots', 'prefs', 'conns', 'chat']);
		expect(JSON.parse(server.docs.get('prefs/all')!.data)).not.toHaveProperty('recording');
		expect(syncState.usage).toEqual({ bytes: 10, quotaMB: 100, screens: 0 });
		await runSync();
		expect(pushedKinds(server)).toHaveLength(4);
		team.bots[0]!.persona = 'You help more.';
		await runSync();
		expect(pushedKinds(server)).toEqual(['bots', 'prefs', 'conns', 'chat', 'bots']);
	});

	it('keeps the bots made on both computers, those made before sync was on too, and sends what the other lacks', async () => {
		const server = syncServer();
		const lap = makeBot('Lap bot', 'bot', '#000000', 'From the laptop.');
		// A team document as the previous version wrote it: no times.
		server.store('lap', {
			kind: 'bots',
			key: 'team',
			data: JSON.stringify({ bots: [lap], mainId: lap.id }),
			updatedAt: 1,
		});
		addBot(makeBot('Desk bot', 'bot', '#000000', 'Made before sync.'));
		// The laptop writes again between this computer's read and its write.
		const late = makeBot('Late lap bot', 'bot', '#000000', '');
		server.hooks.beforePut = () =>
			server.store('lap', {
				kind: 'bots',
				key: 'team',
				data: JSON.stringify({ bots: [lap, late], mainId: lap.id, times: { [late.id]: 5 } }),
				updatedAt: 5,
			});
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		const names = ['Lap bot', 'Ari', 'Desk bot', 'Late lap bot'];
		expect(team.bots.map((bot) => bot.name)).toEqual(names);
		const stored = JSON.parse(server.docs.get('bots/team')!.data);
		expect(stored.bots.map((bot: Bot) => bot.name)).toEqual(names);
		expect(server.docs.get('bots/team')!.deviceId).toBe(deviceState.id);
		// Taken in and sent: the next run has nothing to send.
		const puts = server.bodies('PUT v1/sync/state').length;
		await runSync();
		expect(server.bodies('PUT v1/sync/state')).toHaveLength(puts);
	});

	it('skips its own writes, versions it already has, and documents that are not valid', async () => {
		settingsState.chatView = 'all';
		const server = syncServer();
		await setSyncEnabled(true);
		const own = team.bots.map((bot) => bot.name);
		server.store(deviceState.id, {
			kind: 'bots',
			key: 'team',
			data: JSON.stringify({ bots: [makeBot('Gone', 'bot', '#000000', '')], mainId: '' }),
			updatedAt: 1,
		});
		server.store('lap', { kind: 'prefs', key: 'all', data: '{not json', updatedAt: 1 });
		server.store('lap', { kind: 'conns', key: 'custom', data: '{"a":1}', updatedAt: 1 });
		server.store('lap', { kind: 'chat', key: ari.id, data: '[]', updatedAt: 1 });
		await runSync();
		expect(syncState.error).toBeNull();
		expect(team.bots.map((bot) => bot.name)).toEqual(own);
		expect(console.warn).toHaveBeenCalledTimes(3);
		// The cursor passed them: the next run asks only for what is newer.
		const since = server.sent
			.filter((s) => s.route === 'GET v1/sync/state')
			.map((s) => Number(s.query.get('since')));
		await runSync();
		const next = server.sent
			.filter((s) => s.route === 'GET v1/sync/state')
			.at(-1)!
			.query.get('since');
		expect(Number(next)).toBeGreaterThan(since.at(-1)!);
	});

	it('applies pulled settings at once, leaving recording and unknown keys alone', async () => {
		const server = syncServer();
		await setSyncEnabled(true);
		server.store('lap', {
			kind: 'prefs',
			key: 'all',
			data: JSON.stringify({
				recording: false,
				interval: 20,
				excluded: ['Vault'],
				keepAwake: true,
				bogus: 1,
			}),
			updatedAt: 1,
		});
		await runSync();
		expect(settingsState).toMatchObject({
			recording: true,
			interval: 20,
			excluded: ['Vault'],
			keepAwake: true,
		});
		expect(shell.argsOf('recorder_set')).toEqual([{ interval: 20, excluded: ['Vault'] }]);
		expect(shell.argsOf('keep_awake')).toEqual([{ on: true }]);
		expect(server.bodies('PUT v1/sync/state')).toHaveLength(1);
	});

	it("merges another computer's chat into the session and sends the lines that chat lacked", async () => {
		settingsState.chatView = 'all';
		// Earlier than the line the session adds below.
		const now = Date.now() - 60_000;
		chats.set(
			ari.id,
			JSON.stringify({
				// A line relayed here live from the laptop keeps the laptop's id.
				lines: [line('a', now, 'mine'), line('r', now + 1, '**Lap:** relayed', { local: true })],
				history: [{ role: 'user', content: [] }],
			}),
		);
		const session = sessionFor(ari);
		await session.whenLoaded();
		// Pushed within the session's save delay: not in the file yet.
		session.push('user', 'not saved yet');
		const server = syncServer();
		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: JSON.stringify({
				lines: [
					line('a', now, 'their copy'),
					line('r', now + 1, 'relayed'),
					line('l', now + 2, 'kept on the laptop', { local: true }),
					{ role: 'info', text: 'no id', ts: 2 },
					...Array.from({ length: 600 }, (_, i) => line(`x${i}`, 10 + i)),
				],
				history: [{ role: 'assistant', content: [] }],
			}),
			updatedAt: 1,
		});
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		expect(session.lines).toHaveLength(500);
		expect(texts(session.lines).slice(-3)).toEqual(['mine', '**Lap:** relayed', 'not saved yet']);
		expect(session.lines[0]!.id).toBe('x103');
		const saved = JSON.parse(chats.get(ari.id)!);
		expect(texts(saved.lines).slice(-3)).toEqual(texts(session.lines).slice(-3));
		expect(saved.history).toEqual([{ role: 'user', content: [] }]);
		// What the laptop lacked went up, though the chat had just been taken in.
		expect(texts(server.chatOf(ari.id)).slice(-3)).toEqual(texts(session.lines).slice(-3));
		const puts = server.bodies('PUT v1/sync/state').length;
		await runSync();
		expect(server.bodies('PUT v1/sync/state')).toHaveLength(puts);
		// The same line relayed live after it came in by sync shows once.
		session.push('assistant', '**Lap:** x599', { id: 'x599', local: true });
		expect(session.lines).toHaveLength(500);
	});

	it('carries a new conversation both ways: the lines before it go on every computer', async () => {
		settingsState.chatView = 'all';
		const began = Date.now() - 60_000;
		const history = [{ role: 'user', content: [{ type: 'text', text: 'old' }] }];
		chats.set(
			ari.id,
			JSON.stringify({ lines: [line('a', began - 2), line('b', began + 5)], history }),
		);
		const session = sessionFor(ari);
		await session.whenLoaded();
		const server = syncServer();
		// The laptop began a new conversation after this computer's last line but one.
		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: JSON.stringify({
				lines: [line('c', began - 1), line('n', began + 10)],
				history: [],
				resetAt: began,
			}),
			updatedAt: 1,
		});
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		expect([texts(session.lines), session.history, session.resetAt]).toEqual([
			['b', 'n'],
			[],
			began,
		]);
		expect(JSON.parse(chats.get(ari.id)!)).toMatchObject({ history: [], resetAt: began });
		expect(texts(server.chatOf(ari.id))).toEqual(['b', 'n']);

		// A new conversation here, with nothing in it yet, ends the old one there too.
		await session.reset();
		await runSync();
		const stored = JSON.parse(server.docs.get(`chat/${ari.id}`)!.data);
		expect(stored).toEqual({ lines: [], history: [], resetAt: session.resetAt });
		// The laptop writes on in the old conversation before it has heard of the new one.
		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: chatFile(line('n', began + 10), line('late', Date.now() + 1_000)),
			updatedAt: 2,
		});
		await runSync();
		expect(texts(session.lines)).toEqual(['late']);
		expect(JSON.parse(server.docs.get(`chat/${ari.id}`)!.data)).toMatchObject({
			resetAt: session.resetAt,
		});
		expect(texts(server.chatOf(ari.id))).toEqual(['late']);
	});

	it('keeps lines pushed during the save delay and during a merge', async () => {
		settingsState.chatView = 'all';
		chats.set(ari.id, chatFile(line('old', 1)));
		const session = sessionFor(ari);
		await session.whenLoaded();
		session.push('info', 'during the delay');
		const server = syncServer();
		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: chatFile(line('far', 2)),
			updatedAt: 1,
		});
		let pushed = false;
		shell.answer('chat_save', async ({ id, json }: Record<string, unknown>) => {
			if (!pushed) {
				pushed = true;
				session.push('info', 'during the merge');
			}
			await Promise.resolve();
			chats.set(id as string, json as string);
			return null;
		});
		await setSyncEnabled(true);
		await vi.waitFor(() =>
			expect(texts(JSON.parse(chats.get(ari.id)!).lines)).toEqual([
				'old',
				'far',
				'during the delay',
				'during the merge',
			]),
		);
		expect(texts(session.lines)).toEqual(['old', 'far', 'during the delay', 'during the merge']);
	});

	it("keeps every computer's lines on the server while this one shows only its own, and brings them in once all are shown", async () => {
		chats.set(ari.id, chatFile(line('near', 2)));
		const server = syncServer();
		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: chatFile(line('far', 1)),
			updatedAt: 1,
		});
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		const session = sessionFor(ari);
		expect(texts(session.lines)).toEqual(['near']);
		expect(texts(server.chatOf(ari.id))).toEqual(['far', 'near']);
		session.push('user', 'nearer');
		await runSync();
		expect(texts(server.chatOf(ari.id))).toEqual(['far', 'near', 'nearer']);
		// "Everything together": the chats passed while each computer showed its own come in.
		settingsState.chatView = 'all';
		await runSync();
		expect(texts(session.lines)).toEqual(['far', 'near', 'nearer']);
	});

	it('splits uploads under the request bound: documents one big chat alone, frames in batches', async () => {
		expect(
			inBatches(['a'.repeat(8), 'b', 'c', 'd'.repeat(20)], 10).map((batch) => batch.length),
		).toEqual([1, 2, 1]);
		const big = makeBot('Big', 'bot', '#000', '');
		team.bots.push(big);
		chats.set(
			big.id,
			JSON.stringify({
				lines: [{ id: 'l', role: 'user', text: 'x'.repeat(3_000_000), ts: 1 }],
				history: [],
			}),
		);
		const server = syncServer();
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		expect(
			server.bodies('PUT v1/sync/state').map((body) => (body.items as unknown[]).length),
		).toEqual([3, 1]);
		// Recorded with the server's stamps: the next run pushes nothing.
		await runSync();
		expect(server.bodies('PUT v1/sync/state')).toHaveLength(2);
	});

	it('moves the screen memory both ways, never taking back its own frames', async () => {
		const frame = (key: string, id: number) => ({
			key,
			id,
			ts: 1,
			lastSeen: 2,
			app: 'Mail',
			title: 't',
			text: 'hello',
		});
		let waiting = [frame('', 4), frame('', 5)];
		shell.answer('memory_unsynced', () => waiting.splice(0));
		const server = syncServer();
		server.frames.push(frame('lap:1', 1), frame(`${deviceState.id}:9`, 9));
		await setSyncEnabled(true);
		expect(shell.argsOf('memory_import')).toEqual([{ items: [{ ...frame('lap:1', 1), id: 0 }] }]);
		expect(server.frames.map((f) => f.key)).toEqual([
			'lap:1',
			`${deviceState.id}:9`,
			`${deviceState.id}:4`,
			`${deviceState.id}:5`,
		]);
		expect(shell.argsOf('memory_mark_synced')).toEqual([
			{
				items: [
					[4, 2],
					[5, 2],
				],
			},
		]);
		// A page of only its own frames imports nothing but moves the cursor.
		waiting = [];
		await runSync();
		expect(shell.argsOf('memory_import')).toHaveLength(1);
		expect(localStorage.getItem('sync.7.memAfter')).toBe('4');
	});

	it('keeps its places per user and starts the frame marks afresh for another user', async () => {
		const server = syncServer();
		await setSyncEnabled(true);
		expect(shell.argsOf('memory_reset_sync')).toHaveLength(0);
		accountState.user = { id: 8 };
		await runSync();
		expect(shell.argsOf('memory_reset_sync')).toHaveLength(1);
		const since = server.sent
			.filter((s) => s.route === 'GET v1/sync/state')
			.map((s) => s.query.get('since'));
		expect(since.at(-1)).toBe('0');
		expect(pushedKinds(server)).toEqual(['bots', 'prefs', 'conns', 'bots', 'prefs', 'conns']);

		accountState.user = null;
		const requests = server.sent.length;
		await runSync();
		expect(server.sent.length).toBe(requests);
	});

	it('after deleting the server copy, the next run uploads everything again', async () => {
		const server = syncServer();
		await setSyncEnabled(true);
		await deleteServerCopy();
		expect(shell.argsOf('memory_reset_sync')).toHaveLength(1);
		expect(localStorage.getItem('sync.enabled')).toBe('1');
		expect(Object.keys(localStorage).filter((key) => key.startsWith('sync.7.'))).toEqual([]);
		await runSync();
		expect(pushedKinds(server)).toEqual(['bots', 'prefs', 'conns', 'bots', 'prefs', 'conns']);
	});

	it('keeps a failed run in error and leaves the last success as it was', async () => {
		fakeServer({ 'GET v1/sync/state': () => Promise.reject(new Error('offline')) });
		await setSyncEnabled(true);
		expect(syncState).toMatchObject({ error: 'offline', running: false, last: 0 });
		expect(await collectSyncItems()).toHaveLength(3);
	});
});
