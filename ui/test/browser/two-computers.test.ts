// @vitest-environment jsdom
// Two computers of one user on one real tolvy-server. The desk is the page's own modules here in
// jsdom with a fake shell; the laptop is the built page in chromium with its own profile, shell
// and storage, signed in as the same user. The desk's team, a chat and screen frames reach the
// laptop through sync; a task sent from the desk runs on the laptop's bot through the server's
// model proxy and its answer comes back.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../fake-shell';
import { launchBrowser, servePage, type Browser, type PageHost } from './harness';
import { startModelProvider, type ModelProvider } from './model-provider';
import { fetchTo, startProductServer, type ProductServer } from './product-server';
import { connectToServer } from './server-page';

let server: ProductServer;
let host: PageHost;
let browser: Browser;
let model: ModelProvider;

beforeAll(async () => {
	model = await startModelProvider();
	model.reply = async (request) =>
		JSON.stringify(request).includes('Count the open windows')
			? 'Three windows are open.'
			: 'Hello.';
	[server, host, browser] = await Promise.all([
		startProductServer({
			TOLVY_SERVER_MODEL_API_URL: model.origin,
			TOLVY_SERVER_MODEL_API_KEY: 'test-key',
		}),
		servePage(),
		launchBrowser(),
	]);
}, 60_000);

afterAll(async () => {
	await browser?.close();
	await host?.close();
	await server?.stop();
	await model?.close();
});

const serverFetch = fetchTo(() => server.origin);

// Deadlines are generous: the suites share a loaded machine, and the laptop syncs every 15 s.
async function until(check: () => Promise<boolean> | boolean, what: string, ms = 60_000) {
	const deadline = Date.now() + ms;
	while (!(await check())) {
		if (Date.now() > deadline) throw new Error(`timed out waiting for ${what}`);
		await new Promise((resolve) => setTimeout(resolve, 250));
	}
}

const laptopCalls = (page: Page, cmd: string) =>
	page.evaluate((name) => (window.__TOLVY__ as unknown as FakeShell).argsOf(name), cmd);

describe('two computers of one user', () => {
	it('syncs the team, a chat and frames, and runs a task from one on the other', async () => {
		const made = await server.call('v1/auth/register', {
			email: 'ada@example.com',
			password: 'long enough',
			acceptTerms: true,
		});
		expect(made.status).toBe(200);
		const token = made.body.token as string;
		server.sql("UPDATE users SET credits = 500 WHERE email = 'ada@example.com'");

		// The desk: signed in, reporting itself, with a new bot, a chat and two frames to upload.
		localStorage.clear();
		localStorage.setItem('sync.enabled', '1');
		// Settings travel too, and the laptop takes the desk's before it merges chats.
		localStorage.setItem('pref.chatView', JSON.stringify('all'));
		const desk = installFakeShell();
		desk.answer('secret_get', () => token);
		desk.answer('computer_name', 'Desk');
		const { configureServerClient, resetServerClient } = await import('../../server');
		configureServerClient({ base: 'http://127.0.0.1:8787', fetch: serverFetch });
		resetServerClient();
		const { restoreSession } = await import('../../stores');
		const { makeBot, team } = await import('../../stores');
		const { deviceState, otherComputers, sendHeartbeat, sendRemoteTask } =
			await import('../../devices');
		const { runSync, syncState } = await import('../../devices');
		await restoreSession();
		const ledger = makeBot('Ledger', 'bot', '#0a84ff', 'You keep the accounts.');
		team.bots = [...team.bots, ledger];
		const chat = {
			lines: [{ id: 'l1', role: 'user', text: 'Remember the invoice 118 for Ledger', ts: 1 }],
			history: [],
		};
		desk.answer('chat_load', ({ id }: Record<string, unknown>) =>
			id === ledger.id ? JSON.stringify(chat) : null,
		);
		let frames = [
			{ id: 1, ts: 10, lastSeen: 11, app: 'Mail', title: 'Invoice 118', text: 'Total 42,500 kr' },
			{ id: 2, ts: 12, lastSeen: 12, app: 'Files', title: 'Report', text: 'Q3 report' },
		];
		desk.answer('memory_unsynced', () => frames);
		desk.answer('memory_mark_synced', () => {
			frames = [];
			return null;
		});
		await sendHeartbeat();
		await runSync();
		expect(syncState.error).toBeNull();
		expect(desk.argsOf('memory_mark_synced')).toHaveLength(1);

		// The laptop: the built page, its own profile, signed in as the same user, sync on and
		// every chat shown.
		const seen: string[] = [];
		await connectToServer(
			browser,
			server,
			(route) => seen.push(route),
			async () => null,
			"window.__TOLVY__.answer('computer_name', 'Laptop');",
		);
		const laptop = await browser.context.newPage();
		const errors: string[] = [];
		laptop.on('pageerror', (error) => errors.push(error.message));
		await laptop.goto(`${host.origin}/index.html`);
		await laptop.evaluate((value) => {
			localStorage.clear();
			localStorage.setItem('test.secret.session', value);
			localStorage.setItem('guideSeen', '1');
			localStorage.setItem('sync.enabled', '1');
			localStorage.setItem('pref.chatView', JSON.stringify('all'));
		}, token);
		await laptop.reload();

		// The desk's bot shows in the laptop's team, its chat is merged there and its frames
		// imported, none of the laptop's own.
		await laptop.getByText('Ledger').first().waitFor({ timeout: 60_000 });
		await until(async () => {
			const saved = await laptopCalls(laptop, 'chat_save');
			return JSON.stringify(saved).includes('Remember the invoice 118 for Ledger');
		}, "the desk's chat on the laptop");
		await until(
			async () => (await laptopCalls(laptop, 'memory_import')).length > 0,
			"the desk's frames on the laptop",
		);
		const imported = (await laptopCalls(laptop, 'memory_import')).flatMap(
			(args) => args.items as Record<string, unknown>[],
		);
		expect(imported.map((frame) => frame.text).sort()).toEqual(['Q3 report', 'Total 42,500 kr']);
		expect(imported.every((frame) => String(frame.key).startsWith(`${deviceState.id}:`))).toBe(
			true,
		);

		// A task from the desk runs on the laptop and its answer comes back, with live lines.
		await until(async () => {
			await sendHeartbeat();
			return otherComputers().some((computer) => computer.name === 'Laptop');
		}, 'the laptop online');
		const target = otherComputers().find((computer) => computer.name === 'Laptop')!;
		const live: unknown[] = [];
		const answer = await sendRemoteTask(target.id, 'Count the open windows', 'Ledger', (lines) =>
			live.push(lines),
		);
		expect(answer).toBe('Three windows are open.');
		expect(live.length).toBeGreaterThan(0);
		expect(
			model.requests.some((body) => JSON.stringify(body).includes('Count the open windows')),
		).toBe(true);
		// The laptop took the task once.
		expect(seen.filter((route) => route.includes('/result'))).toHaveLength(1);
		expect(errors).toEqual([]);
		await laptop.close();
	}, 180_000);
});
