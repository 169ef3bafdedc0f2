// Two computers of one user on the real product server, each a page of its own: its own module
// state, local storage, shell and chat files, signed in with a session of its own. Both write
// bots and chat lines in the same second, sync runs on both at once, and the laptop switches
// sync on only after it has made a bot and written in a chat. In the end both hold every bot
// and every line, each line once.
import { AsyncLocalStorage } from 'node:async_hooks';
import { existsSync } from 'node:fs';
import { afterAll, beforeAll, describe, expect, it, vi } from 'vitest';
import {
	binary,
	fetchTo,
	startProductServer,
	type ProductServer,
} from '../test/browser/product-server';
import { FakeShell } from '../test/fake-shell';

class MemoryStorage {
	#items = new Map<string, string>();
	get length() {
		return this.#items.size;
	}
	key(index: number) {
		return [...this.#items.keys()][index] ?? null;
	}
	getItem(key: string) {
		return this.#items.get(key) ?? null;
	}
	setItem(key: string, value: string) {
		this.#items.set(key, String(value));
	}
	removeItem(key: string) {
		this.#items.delete(key);
	}
	clear() {
		this.#items.clear();
	}
}

async function loadPage() {
	vi.resetModules();
	const client = await import('../server');
	const account = await import('../stores');
	const bots = await import('../stores');
	const settings = await import('../stores');
	const session = await import('../agent');
	const devices = await import('./index');
	const sync = await import('./sync.svelte');
	return { client, account, bots, settings, session, devices, sync };
}

interface Page {
	name: string;
	storage: MemoryStorage;
	shell: FakeShell;
	chats: Map<string, string>;
	mods: Awaited<ReturnType<typeof loadPage>>;
}

// Which page the code running now belongs to: each page's calls run inside its own context,
// and what they start (awaits, timers) stays in it.
const current = new AsyncLocalStorage<Page>();
const here = () => {
	const page = current.getStore();
	if (!page) throw new Error('page code outside a page');
	return page;
};
const on = <T>(page: Page, work: (mods: Page['mods']) => Promise<T> | T): Promise<T> =>
	current.run(page, async () => work(page.mods));

let server: ProductServer;

const serverFetch = fetchTo(() => server.origin);

async function openPage(name: string): Promise<Page> {
	const page = { name, storage: new MemoryStorage(), shell: new FakeShell(), chats: new Map() };
	page.shell.answer('computer_name', name);
	page.shell.answer('chat_load', ({ id }: Record<string, unknown>) => page.chats.get(id) ?? null);
	page.shell.answer('chat_save', ({ id, json }: Record<string, unknown>) => {
		page.chats.set(id as string, json as string);
		return null;
	});
	page.shell.answer('memory_unsynced', []);
	return current.run(page as Page, async () => {
		const mods = await loadPage();
		mods.client.configureServerClient({ base: 'http://127.0.0.1:1', fetch: serverFetch });
		return Object.assign(page, { mods });
	});
}

/** A desk and a laptop, each signed in to one account with a session of its own. */
async function signedInPair(email: string): Promise<[Page, Page]> {
	const desk = await openPage('Desk');
	const laptop = await openPage('Laptop');
	const password = 'a long enough password';
	await on(desk, ({ account }) => account.signIn(email, password, true));
	await on(laptop, ({ account }) => account.signIn(email, password, false));
	return [desk, laptop];
}

describe.skipIf(!existsSync(binary))('two computers writing at once', () => {
	const saved = new Map<object, PropertyDescriptor | undefined>();

	beforeAll(async () => {
		for (const target of new Set<object>([globalThis, window])) {
			saved.set(target, Object.getOwnPropertyDescriptor(target, 'localStorage'));
			Object.defineProperty(target, 'localStorage', {
				configurable: true,
				get: () => here().storage,
			});
		}
		window.__TOLVY__ = {
			invoke: (cmd, args) => here().shell.invoke(cmd, args),
			listen: (event, handler) => here().shell.listen(event, handler),
		};
		server = await startProductServer();
	}, 30_000);

	afterAll(async () => {
		for (const [target, descriptor] of saved)
			if (descriptor) Object.defineProperty(target, 'localStorage', descriptor);
		delete window.__TOLVY__;
		await server?.stop();
	});

	it('ends with every bot and every line on both, each once', async () => {
		const [desk, laptop] = await signedInPair('two@example.com');

		// The desk syncs from the start and shows every computer's chat.
		await on(desk, async ({ settings, sync, bots }) => {
			settings.setSetting('chatView', 'all');
			bots.addBot(bots.makeBot('Desk early', 'bot', '#0a84ff', ''));
			await sync.setSyncEnabled(true);
			expect(sync.syncState.error).toBeNull();
		});
		// The laptop, sync still off, makes a bot and talks to its own untouched default team.
		await on(laptop, async ({ bots, session }) => {
			bots.addBot(bots.makeBot('Laptop early', 'bot', '#0a84ff', ''));
			const chat = session.sessionFor(bots.mainBot());
			await chat.whenLoaded();
			chat.push('user', 'laptop before sync');
		});

		// The same second on both: a bot and a line each, and on the laptop sync goes on.
		const write = (page: Page, bot: string, text: string) =>
			on(page, async ({ bots, session }) => {
				bots.addBot(bots.makeBot(bot, 'bot', '#0a84ff', ''));
				const chat = session.sessionFor(bots.mainBot());
				await chat.whenLoaded();
				chat.push('user', text);
			});
		const now = Date.now();
		vi.spyOn(Date, 'now').mockReturnValue(now);
		await Promise.all([
			write(desk, 'Desk same second', 'desk same second'),
			write(laptop, 'Laptop same second', 'laptop same second'),
		]);
		vi.mocked(Date.now).mockRestore();
		await Promise.all([
			on(desk, ({ sync }) => sync.runSync()),
			on(laptop, async ({ settings, sync }) => {
				settings.setSetting('chatView', 'all');
				await sync.setSyncEnabled(true);
			}),
		]);

		// A task the desk sent to the laptop: the laptop's own lines, the desk's relayed copies
		// of them and its own notice.
		await on(laptop, async ({ bots, session }) => {
			const chat = session.sessionFor(bots.mainBot());
			chat.push('user', '🖥 From Desk: count the windows', { local: true });
			chat.push('assistant', 'Three windows.', { id: 'answer-of-the-task' });
		});
		await on(desk, async ({ bots, session }) => {
			const chat = session.sessionFor(bots.mainBot());
			chat.push('info', '🖥 Sent to Laptop: count the windows', { local: true });
			chat.push('assistant', '**Laptop:** Three windows.', {
				id: 'answer-of-the-task',
				local: true,
			});
		});

		// A few rounds of both ticks, run at once.
		for (let round = 0; round < 3; round++)
			await Promise.all([desk, laptop].map((page) => on(page, ({ sync }) => sync.runSync())));

		const seen = async (page: Page) =>
			on(page, async ({ bots, session, sync }) => {
				expect(sync.syncState.error).toBeNull();
				const lines = session.sessionFor(bots.mainBot()).lines;
				return {
					bots: bots.team.bots.map((bot) => bot.name).sort(),
					main: bots.mainBot().id,
					lines: lines.map((line) => line.text),
					ids: lines.map((line) => line.id),
				};
			});
		const [atDesk, atLaptop] = [await seen(desk), await seen(laptop)];
		expect(atDesk.bots).toEqual([
			'Assistant',
			'Desk early',
			'Desk same second',
			'Guide',
			'Laptop early',
			'Laptop same second',
			'Operator',
			'Writer',
		]);
		expect(atLaptop.bots).toEqual(atDesk.bots);
		expect(atLaptop.main).toBe(atDesk.main);
		const shared = ['laptop before sync', 'desk same second', 'laptop same second'];
		expect(atDesk.lines.filter((text) => shared.includes(text)).sort()).toEqual([...shared].sort());
		expect(atLaptop.lines.filter((text) => shared.includes(text)).sort()).toEqual(
			[...shared].sort(),
		);
		expect(new Set(atDesk.ids).size).toBe(atDesk.ids.length);
		expect(new Set(atLaptop.ids).size).toBe(atLaptop.ids.length);
		// Each computer shows the task in its own words, once.
		expect(atDesk.lines.filter((text) => text.includes('Three windows'))).toEqual([
			'**Laptop:** Three windows.',
		]);
		expect(atLaptop.lines.filter((text) => text.includes('Three windows'))).toEqual([
			'Three windows.',
		]);
		expect(atDesk.lines.filter((text) => text.includes('count the windows'))).toEqual([
			'🖥 Sent to Laptop: count the windows',
		]);
		expect(atLaptop.lines.filter((text) => text.includes('count the windows'))).toEqual([
			'🖥 From Desk: count the windows',
		]);
	}, 60_000);

	it('keeps what one computer did: a rename and a new conversation', async () => {
		const [desk, laptop] = await signedInPair('kept@example.com');
		const runBoth = async () => {
			for (const page of [desk, laptop])
				await on(page, async ({ sync }) => {
					await sync.runSync();
					expect(sync.syncState.error).toBeNull();
				});
		};
		const talk = (page: Page, text: string) =>
			on(page, async ({ bots, session }) => {
				const chat = session.sessionFor(bots.mainBot());
				await chat.whenLoaded();
				chat.push('user', text);
			});
		for (const page of [desk, laptop])
			await on(page, async ({ settings, sync }) => {
				settings.setSetting('chatView', 'all');
				await sync.setSyncEnabled(true);
			});
		await talk(desk, 'old from the desk');
		await talk(laptop, 'old from the laptop');
		await runBoth();
		await runBoth();

		// The laptop renames the Guide; the desk, whose default team both now share and which
		// never touched it, adds a bot a moment later and is the first to sync.
		await on(laptop, ({ bots }) => {
			bots.team.bots.find((bot) => bot.name === 'Guide')!.name = 'Pathfinder';
			bots.saveBots();
		});
		await new Promise((resolve) => setTimeout(resolve, 20));
		await on(desk, ({ bots }) => bots.addBot(bots.makeBot('Desk new', 'bot', '#0a84ff', '')));
		await on(desk, ({ sync }) => sync.runSync());
		// The desk starts a new conversation.
		await on(desk, async ({ bots, session }) => session.sessionFor(bots.mainBot()).reset());
		await runBoth();
		await talk(laptop, 'new from the laptop');
		await runBoth();
		await runBoth();

		for (const page of [desk, laptop])
			await on(page, async ({ bots, session }) => {
				const names = bots.team.bots.map((bot) => bot.name);
				expect(names).toContain('Pathfinder');
				expect(names).toContain('Desk new');
				expect(names).not.toContain('Guide');
				const chat = session.sessionFor(bots.mainBot());
				expect(chat.lines.map((line) => line.text)).toEqual(['new from the laptop']);
			});
	}, 60_000);
});
