import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { accountState } from '../stores/account.svelte';
import { makeBot, team, teamDocument, type Bot } from '../stores/bots.svelte';
import { settingsState } from '../stores/settings.svelte';
import { connectionsState } from '../connections/store.svelte';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { deviceState } from './devices.svelte';
import { fakeServer } from './fake-server';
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

/** The server's sync store: one version per document, stamped in the order it was stored. */
function syncServer() {
	const docs = new Map<string, Stored>();
	let stamp = 100;
	const frames: Record<string, unknown>[] = [];
	const store = (deviceId: string, item: SyncItem) => {
		stamp += 1;
		docs.set(`${item.kind}/${item.key}`, { ...item, deviceId, stamp });
		return stamp;
	};
	const server = fakeServer({
		'GET v1/sync/state': (_, query) => ({
			items: [...docs.values()].filter((doc) => doc.stamp > Number(query.get('since'))),
		}),
		'PUT v1/sync/state': (body) => {
			let last = 0;
			for (const item of body.items as SyncItem[]) last = store(body.deviceId as string, item);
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
	return { ...server, docs, frames, store };
}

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
		chats.set(ari.id, JSON.stringify({ lines: [], history: [] }));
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

	it("takes in another computer's team before pushing, so its own older change is replaced", async () => {
		const server = syncServer();
		await setSyncEnabled(true);
		const lap = makeBot('Lap bot', 'bot', '#000', 'From the laptop.');
		server.store('lap', {
			kind: 'bots',
			key: 'team',
			data: JSON.stringify({ bots: [lap], mainId: lap.id }),
			updatedAt: 1,
		});
		team.bots[0]!.name = 'Changed here';
		const before = pushedKinds(server).length;
		await runSync();
		expect(team.bots.map((bot) => bot.name)).toEqual(['Lap bot']);
		expect(team.mainId).toBe(lap.id);
		expect(pushedKinds(server).length).toBe(before);
	});

	it('skips its own writes, versions it already has, and documents that are not valid', async () => {
		const server = syncServer();
		await setSyncEnabled(true);
		const own = teamDocument();
		server.store(deviceState.id, {
			kind: 'bots',
			key: 'team',
			data: JSON.stringify({ bots: [], mainId: '' }),
			updatedAt: 1,
		});
		server.store('lap', { kind: 'prefs', key: 'all', data: '{not json', updatedAt: 1 });
		server.store('lap', { kind: 'conns', key: 'custom', data: '{"a":1}', updatedAt: 1 });
		server.store('lap', { kind: 'chat', key: ari.id, data: '[]', updatedAt: 1 });
		await runSync();
		expect(syncState.error).toBeNull();
		expect(teamDocument()).toBe(own);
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

	it('merges chats line by line only while every chat is shown', async () => {
		const line = (id: string, ts: number, text = id) => ({ id, role: 'user', text, ts });
		chats.set(
			ari.id,
			JSON.stringify({
				lines: [line('a', 5, 'mine'), line('b', 1)],
				history: [{ role: 'user', content: [] }],
			}),
		);
		const server = syncServer();
		await setSyncEnabled(true);
		const theirs = JSON.stringify({
			lines: [
				line('a', 5, 'theirs'),
				line('c', 3),
				{ role: 'info', text: 'no id', ts: 2 },
				...Array.from({ length: 600 }, (_, i) => line(`x${i}`, 10 + i)),
			],
			history: [{ role: 'assistant', content: [] }],
		});
		server.store('lap', { kind: 'chat', key: ari.id, data: theirs, updatedAt: 1 });
		await runSync();
		expect(JSON.parse(chats.get(ari.id)!).lines).toHaveLength(2);

		settingsState.chatView = 'all';
		await runSync();
		// Not merged later either, unless it changes again.
		expect(JSON.parse(chats.get(ari.id)!).lines).toHaveLength(2);
		server.store('lap', { kind: 'chat', key: ari.id, data: theirs, updatedAt: 2 });
		await runSync();
		const merged = JSON.parse(chats.get(ari.id)!);
		expect(merged.lines).toHaveLength(500);
		expect(merged.lines[0].id).toBe('x100');
		expect(merged.history).toEqual([{ role: 'user', content: [] }]);

		server.store('lap', {
			kind: 'chat',
			key: ari.id,
			data: JSON.stringify({ lines: [line('b', 1), line('a', 5, 'theirs'), line('c', 3)] }),
			updatedAt: 3,
		});
		chats.set(ari.id, JSON.stringify({ lines: [line('a', 5, 'mine'), line('b', 1)], history: [] }));
		await runSync();
		expect(JSON.parse(chats.get(ari.id)!).lines.map((l: { text: string }) => l.text)).toEqual([
			'b',
			'c',
			'mine',
		]);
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
