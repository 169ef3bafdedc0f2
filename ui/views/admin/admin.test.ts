// The administrators' console: its field readers, its screen state and the mounted view.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../test/fake-shell';
import type { ShellRequest, ShellResponse } from '../../server';
import {
	amountFromPrice,
	checkedCurrency,
	dollars,
	featureList,
	markupPercent,
	parseCredits,
	priceText,
} from './parse';

describe('the console’s field readers', () => {
	it.each([
		['12', 12],
		['12abc', 12],
		['3.9', 3],
		[' -50', -50],
		['+7', 7],
		['abc', null],
		['', null],
		['-', null],
		['99999999999999999999', null],
	])('reads credits %j as %j', (text, credits) => {
		expect(parseCredits(text)).toBe(credits);
	});

	it.each([
		['12.5', 1250, '12.50'],
		['19.99', 1999, '19.99'],
		['0.1', 10, '0.10'],
		['', 0, '0.00'],
		['abc', 0, '0.00'],
	])('stores the price %j as %j minor units, shown as %j', (text, amount, shown) => {
		expect(amountFromPrice(text)).toBe(amount);
		expect(priceText(amountFromPrice(text))).toBe(shown);
	});

	it.each([
		['eur', 'eur'],
		['USD', 'USD'],
		[' isk ', ' isk '],
		['euro', 'eur'],
		['e1r', 'eur'],
		[undefined, 'eur'],
		[42, 'eur'],
	])('keeps the currency %j as %j', (stored, shown) => {
		expect(checkedCurrency(stored)).toBe(shown);
	});

	it('shows the markup, features and amounts the way the console does', () => {
		expect(markupPercent(1.35)).toBe(35);
		expect(markupPercent(3)).toBe(200);
		expect(featureList(' Voice \n\n Guidance\n')).toEqual(['Voice', 'Guidance']);
		expect(dollars(0.115)).toBe('$0.12');
		expect(dollars(undefined)).toBe('$0.00');
	});
});

// A scripted server behind the client's HTTP seam.
type Handler = (body: unknown) => { status?: number; body: unknown };
let routes: Map<string, Handler>;
let sent: { route: string; method: string; body: unknown }[];

async function fakeFetch(request: ShellRequest): Promise<ShellResponse> {
	const route = request.url.replace('http://srv/', '');
	const body = request.body ? JSON.parse(new TextDecoder().decode(request.body)) : undefined;
	sent.push({ route, method: request.method, body });
	const handler = routes.get(`${request.method} ${route}`);
	const answer = handler ? handler(body) : { status: 404, body: { error: 'No route', code: 'x' } };
	return {
		status: answer.status ?? 200,
		headers: [],
		bytes: async () => new TextEncoder().encode(JSON.stringify(answer.body)),
	};
}

const STATUS = {
	server: { version: '0.1.0', model: 'claude-opus-5' },
	users: { total: 2, active24h: 1, subscribers: 0 },
	usage24h: { calls: 3, costUsd: 0.075, revenueUsd: 0.115 },
	usage30d: { calls: 3, costUsd: 0.075, revenueUsd: 0.115 },
	creditsOutstanding: 377,
	keys: { anthropic: true, openai: false },
	serviceErrors: Array.from({ length: 20 }, (_, i) => ({
		ref: `REF${i}`,
		at: 1_700_000_000 + i,
		message: `failure ${i}`,
	})),
};
const USERS = [
	{ id: 1, email: 'ada@example.com', credits: 30, unlimited: false, plan: null },
	{ id: 2, email: 'boss@example.com', credits: 0, unlimited: true, plan: 'pro' },
];

function serveAll(config: Record<string, unknown> = { model: 'claude-opus-5', currency: 'USD' }) {
	routes.set('GET v1/admin/status', () => ({ body: STATUS }));
	routes.set('GET v1/admin/secrets', () => ({ body: { anthropic: 'set' } }));
	routes.set('GET v1/admin/google', () => ({ body: { redirectUri: 'http://srv/cb' } }));
	routes.set('GET v1/admin/config', () => ({ body: config }));
	routes.set('GET v1/admin/users', () => ({ body: USERS }));
}

async function load() {
	localStorage.clear();
	vi.resetModules();
	installFakeShell().answer('secret_get', 'tok');
	const client = await import('../../server');
	client.configureServerClient({ base: 'http://srv', fetch: fakeFetch });
	return {
		...(await import('./console.svelte')),
		...(await import('../../stores')),
		...(await import('../../bridge')),
	};
}

beforeEach(() => {
	routes = new Map();
	sent = [];
});

describe('AdminScreen', () => {
	it('loads in order and stops at the first failure, keeping what came before', async () => {
		const { AdminScreen } = await load();
		serveAll();
		routes.set('GET v1/admin/google', () => ({
			status: 500,
			body: { error: 'Something went wrong on the server.', code: 'server_error', ref: 'R' },
		}));
		const screen = new AdminScreen();
		await screen.load();
		expect(screen.status?.users.total).toBe(2);
		expect(screen.keys).toEqual({ anthropic: 'set' });
		expect(screen.config).toBeNull();
		expect(screen.users).toEqual([]);
		expect(screen.error).toBe('Something went wrong on the server.');
		expect(sent.map((s) => s.route)).toEqual([
			'v1/admin/status',
			'v1/admin/secrets',
			'v1/admin/google',
		]);
	});

	it.each([
		['USD', 'USD'],
		['dollars', 'eur'],
	])('checks the loaded currency %j as %j', async (stored, shown) => {
		const { AdminScreen } = await load();
		serveAll({ model: 'claude-opus-5', currency: stored });
		const screen = new AdminScreen();
		await screen.load();
		expect(screen.config?.currency).toBe(shown);
	});

	it('saves only typed keys, clears the fields and says "Saved" even when none were typed', async () => {
		const { AdminScreen } = await load();
		routes.set('PUT v1/admin/secrets', () => ({ body: { anthropic: 'set' } }));
		const screen = new AdminScreen();
		screen.pendingKeys = { anthropic: ' sk-1\n', openai: '' };
		await screen.saveKeys();
		expect(sent.at(-1)?.body).toEqual({ anthropic: ' sk-1\n' });
		expect(screen.pendingKeys).toEqual({});
		expect(screen.success).toBe('Saved');
		await screen.saveKeys();
		expect(sent.at(-1)?.body).toEqual({});
		expect(screen.success).toBe('Saved');
	});

	it('shares a bot as a fresh copy without its connections, twice as two', async () => {
		const { AdminScreen, team } = await load();
		serveAll({ model: 'claude-opus-5', currency: 'eur' });
		const screen = new AdminScreen();
		await screen.load();
		const own = team.bots[0]!;
		own.mcpServers = [{ url: 'https://tools.example' }];
		screen.shareBot(own.id);
		screen.shareBot(own.id);
		const shared = screen.config!.bots!;
		expect(shared).toHaveLength(2);
		expect(shared[0]!.id).not.toBe(own.id);
		expect(shared[0]!.id).not.toBe(shared[1]!.id);
		expect(shared[0]).toMatchObject({ name: own.name, fromAdmin: true, mcpServers: [], apis: [] });
		expect(own.mcpServers).toHaveLength(1);
	});

	it('sets or adds credits from the typed text and refuses text without a number', async () => {
		const { AdminScreen, setLanguage } = await load();
		serveAll();
		routes.set('POST v1/admin/users/1/credits', () => ({ body: {} }));
		const screen = new AdminScreen();
		screen.pendingCredits[1] = ' -50';
		await screen.changeCredits(USERS[0]!, true);
		expect(sent.at(-2)).toMatchObject({
			method: 'POST',
			route: 'v1/admin/users/1/credits',
			body: { credits: -50, reason: 'manual' },
		});
		expect(sent.at(-1)?.route).toBe('v1/admin/users');
		expect(screen.pendingCredits[1]).toBeUndefined();

		setLanguage('is');
		const before = sent.length;
		screen.pendingCredits[1] = 'abc';
		await screen.changeCredits(USERS[0]!, false);
		expect(sent.length).toBe(before);
		expect(screen.error).toBe('Sláðu inn heila tölu.');
	});
});

describe('AdminConsole', () => {
	async function mountConsole() {
		const { mount, flushSync } = await import('svelte');
		const { default: AdminConsole } = await import('./AdminConsole.svelte');
		const target = document.createElement('div');
		document.body.replaceChildren(target);
		mount(AdminConsole, { target });
		return { target, flushSync };
	}

	it('shows at most 15 service errors and no credit controls for unlimited users', async () => {
		await load();
		serveAll();
		const { target, flushSync } = await mountConsole();
		await vi.waitFor(() => {
			flushSync();
			expect(target.querySelectorAll('.failure')).toHaveLength(15);
		});
		expect(target.textContent).toContain('3 · cost $0.07 · revenue $0.12');
		const users = [...target.querySelectorAll('button')].find((b) => b.textContent === 'Users')!;
		users.click();
		flushSync();
		const cards = [...target.querySelectorAll('.user')];
		expect(cards.map((c) => c.querySelectorAll('button').length)).toEqual([2, 0]);
		expect(cards[1]!.textContent).toContain('admin · unlimited');
	});

	it('saves no choice the server left out, and shows a failure without a time or a user', async () => {
		await load();
		serveAll({ levels: {} });
		routes.set('GET v1/admin/status', () => ({
			body: { serviceErrors: [{ ref: 'R1', at: 'yesterday', userId: null, message: 'down' }] },
		}));
		routes.set('PUT v1/admin/config', (body) => ({ body }));
		const { target, flushSync } = await mountConsole();
		await vi.waitFor(() => {
			flushSync();
			expect(target.querySelector('.failure')?.textContent).toMatch(/^R1 · \?\s*down$/);
		});
		const button = (name: string) =>
			[...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name)!;
		button('Settings').click();
		flushSync();
		// Sign-ups left out are open, as the server takes them.
		expect(target.querySelector<HTMLInputElement>('#admin-registration')!.checked).toBe(true);
		button('Pricing').click();
		flushSync();
		expect(target.querySelectorAll('input[type=range]')).toHaveLength(1);
		button('Save for all users').click();
		await vi.waitFor(() => expect(sent.some((s) => s.method === 'PUT')).toBe(true));
		// The currency alone is set on loading, to the console's own default.
		expect(sent.find((s) => s.method === 'PUT')!.body).toEqual({ levels: {}, currency: 'eur' });
	});
});
