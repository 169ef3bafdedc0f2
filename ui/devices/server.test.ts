// Devices and sync through the real product server: this computer reports itself and becomes
// the active one, its documents go up under the server's stamps, another computer's newer team
// comes down by them even when that computer's clock runs far behind, and erasing empties the
// server copy.
import { existsSync } from 'node:fs';
import path from 'node:path';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { wireShell } from '../test/fake-world';
import { configureServerClient, resetServerClient } from '../server';
import { accountState, makeBot, signIn, team } from '../stores';
import { startProductServer, type ProductServer } from '../test/browser/product-server';
import { installFakeShell } from '../test/fake-shell';
import { deviceState, sendHeartbeat } from './devices.svelte';
import { deleteServerCopy, runSync, setSyncEnabled, syncState } from './sync.svelte';

const binary =
	process.env.TOLVY_SERVER_BIN ??
	path.resolve(import.meta.dirname, '../../build/default/server/tolvy-server');

let server: ProductServer;
let base: string;

describe.skipIf(!existsSync(binary))('devices and sync with the product server', () => {
	beforeAll(async () => {
		server = await startProductServer();
		base = server.origin;
	}, 30_000);

	afterAll(async () => {
		await server?.stop();
	});

	it('reports this computer, syncs by server stamps and erases the copy', async () => {
		localStorage.clear();
		const shell = installFakeShell();
		const world = wireShell(shell);
		shell.answer('computer_name', 'Desk');
		configureServerClient({ base });
		resetServerClient();
		await signIn('ada@example.com', 'a long enough password', true);
		const token = world.secrets.get('session')!;
		const call = (route: string, method: string, body?: unknown) =>
			fetch(`${base}/${route}`, {
				method,
				headers: { Authorization: `Bearer ${token}`, 'Content-Type': 'application/json' },
				body: body === undefined ? undefined : JSON.stringify(body),
			}).then((response) => response.json());

		deviceState.name = '';
		await sendHeartbeat();
		expect(deviceState.active).toBe(true);
		expect(deviceState.activeName).toBe('Desk');
		expect(deviceState.online.map((computer) => computer.id)).toEqual([deviceState.id]);

		const main = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
		team.adminBots = [];
		team.bots = [main];
		team.mainId = main.id;
		await setSyncEnabled(true);
		expect(syncState.error).toBeNull();
		const uid = String(accountState.user!.id);
		const pushed = Number(localStorage.getItem(`sync.${uid}.ts.bots.team`));
		const state = await call('v1/sync/state?since=0', 'GET');
		const stored = state.items.find((item: { kind: string }) => item.kind === 'bots');
		// The request's stamp, that of its last document, is what this computer noted for each.
		expect(stored.deviceId).toBe(deviceState.id);
		expect(stored.stamp).toBeGreaterThan(0);
		expect(pushed).toBeGreaterThanOrEqual(stored.stamp);

		// Another computer, its clock an hour behind, changes the team afterwards.
		const other = makeBot('Bea', 'mail', '#0a84ff', 'You sort mail.');
		await call('v1/sync/state', 'PUT', {
			deviceId: 'laptop',
			items: [
				{
					kind: 'bots',
					key: 'team',
					data: JSON.stringify({ bots: [main, other], mainId: main.id }),
					updatedAt: Date.now() - 3_600_000,
				},
			],
		});
		await runSync();
		expect(syncState.error).toBeNull();
		expect(team.bots.map((bot) => bot.name)).toEqual(['Ari', 'Bea']);
		expect(syncState.usage!.bytes).toBeGreaterThan(0);

		await deleteServerCopy();
		expect(syncState.usage).toEqual({ bytes: 0, quotaMB: 1024, screens: 0 });
		expect((await call('v1/sync/state?since=0', 'GET')).items).toEqual([]);
	}, 60_000);
});
