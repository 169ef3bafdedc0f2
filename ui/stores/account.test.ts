// The account store: the session at start, sign-in and out, Google sign-in, the standing rules,
// terms and account operations, money and versions.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import type { ShellRequest, ShellResponse } from '../server';

// A scripted product server behind the client's HTTP seam: "METHOD route" → status, body, headers.
type Reply = { status?: number; body?: unknown; headers?: [string, string][] } | 'offline';
type Handler = Reply | ((body: unknown) => Reply);

let shell: FakeShell;
let routes: Map<string, Handler>;
let sent: { route: string; method: string; auth: string | undefined; body: unknown }[];

function serve(route: string, handler: Handler) {
	routes.set(route, handler);
}

async function fakeFetch(request: ShellRequest): Promise<ShellResponse> {
	const route = request.url.replace('http://srv/', '');
	const body = request.body ? JSON.parse(new TextDecoder().decode(request.body)) : undefined;
	sent.push({
		route,
		method: request.method,
		auth: request.headers.find(([name]) => name === 'Authorization')?.[1],
		body,
	});
	const handler = routes.get(`${request.method} ${route}`) ?? {
		status: 404,
		body: { message: `Route ${route} not found` },
	};
	const reply = typeof handler === 'function' ? handler(body) : handler;
	if (reply === 'offline') throw new Error('connection refused');
	return {
		status: reply.status ?? 200,
		headers: reply.headers ?? [],
		bytes: async () => new TextEncoder().encode(JSON.stringify(reply.body ?? {})),
	};
}

const USER = { email: 'ada@example.com', role: 'user', credits: 40, termsVersion: '2' };
const CONFIG = {
	currency: ' ISK ',
	announcement: 'Maintenance tonight',
	levels: [],
	defaults: { aiLevel: 'balanced', interval: 5, textDays: 7 },
	latest: { version: '1.4.0' },
	plans: [
		{
			id: 'basic',
			name: 'Grunnur',
			amount: 990,
			credits: 5000,
			features: ['5.000 einingar', 'Rödd', 'Eitthvað'],
		},
	],
	packs: [{ id: 'p1', name: '1.000 einingar', amount: 500, credits: 1000, extra: true }],
	bots: [{ id: 'support', name: 'Support', persona: 'Help.' }, null],
};

async function load(token: string | null = 'tok-1', lang = 'en') {
	localStorage.clear();
	localStorage.setItem('lang', lang);
	vi.resetModules();
	shell = installFakeShell();
	shell.answer('secret_get', token);
	const client = await import('../server');
	client.configureServerClient({ base: 'http://srv', fetch: fakeFetch });
	const svelte = await import('svelte');
	const account = await import('./account.svelte');
	// As at the page's start: the standing rules run from the first moment.
	account.installAccountRules();
	return {
		...account,
		...(await import('./bots.svelte')),
		...(await import('./settings.svelte')),
		...(await import('../bridge')),
		client,
		settle: async () => {
			await new Promise((resolve) => setTimeout(resolve, 0));
			svelte.flushSync();
		},
	};
}

function signedInServer() {
	serve('GET v1/me', { body: { user: USER, termsVersion: '2' } });
	serve('GET v1/config', { body: CONFIG });
}

beforeEach(() => {
	routes = new Map();
	sent = [];
});
afterEach(() => {
	vi.useRealTimers();
	vi.restoreAllMocks();
});

describe('restoring the session', () => {
	it('loads the account and the configuration with a stored token', async () => {
		signedInServer();
		const app = await load();
		const google = vi.fn(async () => {
			app.accountState.google.configured = true;
		});
		app.setGoogleStatusRefresh(google);
		await app.restoreSession();

		const { accountState: s } = app;
		expect(s.checking).toBe(false);
		expect(s.user).toEqual(USER);
		expect(s.termsVersion).toBe('2');
		expect([s.currency, s.announcement, s.defaultLevel, s.latest]).toEqual([
			'isk',
			'Maintenance tonight',
			'balanced',
			{ version: '1.4.0' },
		]);
		expect(s.levels.map((level) => [level.id, level.relative])).toEqual([
			['fast', 0.2],
			['balanced', 0.4],
			['best', 1],
		]);
		expect(s.plans[0]).toMatchObject({
			name: 'Basic',
			features: ['5,000 credits', 'Voice', 'Eitthvað'],
		});
		expect(s.packs[0]).toMatchObject({ name: '1,000 credits', extra: true });
		expect(app.team.adminBots.map((bot) => [bot.id, bot.fromAdmin])).toEqual([['support', true]]);
		// The server's defaults apply without being stored.
		expect([app.settingsState.interval, app.settingsState.textDays]).toEqual([5, 7]);
		expect(localStorage.getItem('pref.interval')).toBeNull();
		expect(google).toHaveBeenCalledOnce();
		expect(s.google.configured).toBe(true);
	});

	it('ends on the sign-in screen without a token, on a failed read and on a failed account', async () => {
		let app = await load(null);
		await app.restoreSession();
		expect([app.accountState.checking, app.accountState.user, sent]).toEqual([false, null, []]);

		app = await load();
		shell.reject('secret_get', 'no keyring');
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		await app.restoreSession();
		expect([app.accountState.checking, app.accountState.user]).toEqual([false, null]);
		expect(logged).toHaveBeenCalled();

		app = await load();
		serve('GET v1/me', { status: 500 });
		await app.restoreSession();
		expect([app.accountState.checking, app.accountState.user]).toEqual([false, null]);
	});

	it('keeps the previous state when an answer fails or lacks fields', async () => {
		signedInServer();
		const app = await load();
		const google = vi.fn(async () => {});
		app.setGoogleStatusRefresh(google);
		await app.loadAccount();
		const before = JSON.stringify(app.accountState);

		serve('GET v1/me', { body: { termsVersion: '3' } });
		await app.loadAccount();
		serve('GET v1/me', 'offline');
		vi.spyOn(console, 'error').mockImplementation(() => {});
		await app.loadAccount();
		expect(JSON.stringify(app.accountState)).toBe(before);
		expect(google).toHaveBeenCalledTimes(1);

		// A failed configuration keeps plans and prices, and the Google status is still read.
		serve('GET v1/me', { body: { user: { ...USER, credits: 3 }, termsVersion: '2' } });
		serve('GET v1/config', { status: 503 });
		await app.loadAccount();
		expect(app.accountState.user?.credits).toBe(3);
		expect(app.accountState.plans[0]?.name).toBe('Basic');
		expect(google).toHaveBeenCalledTimes(2);
	});
});

describe('signing in and out', () => {
	it('signs in, stores the token and loads the account', async () => {
		signedInServer();
		serve('POST v1/auth/login', { body: { token: 'tok-new', user: USER } });
		const app = await load(null);
		await app.signIn('ada@example.com', ' pw ', false);
		expect(sent[0]).toEqual({
			route: 'v1/auth/login',
			method: 'POST',
			auth: undefined,
			body: { email: 'ada@example.com', password: ' pw ' },
		});
		expect(shell.argsOf('secret_set')).toEqual([{ account: 'session', value: 'tok-new' }]);
		expect(sent.find((r) => r.route === 'v1/me')?.auth).toBe('Bearer tok-new');
		expect(app.accountState.user?.email).toBe('ada@example.com');
	});

	it.each([
		// signUp, answer, message
		[
			true,
			{ status: 403 },
			'Sign-ups are closed right now. Ask for an invite, or sign in if you already have an account.',
		],
		[
			true,
			{ status: 403, body: { error: 'Invites only (403)' } },
			'Sign-ups are closed right now. Ask for an invite, or sign in if you already have an account.',
		],
		[true, { status: 400, body: { error: 'Password too short.' } }, 'Password too short.'],
		[false, { status: 403 }, 'The server returned error 403.'],
		[
			false,
			{ status: 401, body: { error: 'Wrong e-mail or password.' } },
			'Wrong e-mail or password.',
		],
		[false, { body: { user: USER } }, "The server's answer was incomplete. Try again."],
	] as [boolean, Reply, string][])(
		'sign-up %s answered %j fails with %j',
		async (signUp, reply, message) => {
			serve(signUp ? 'POST v1/auth/register' : 'POST v1/auth/login', reply);
			const app = await load(null);
			await expect(app.signIn('a@b.c', 'pw', signUp)).rejects.toThrow(message);
			expect(app.accountState.user).toBeNull();
			expect(shell.argsOf('secret_set')).toEqual([]);
			if (signUp)
				expect(sent[0]?.body).toEqual({ email: 'a@b.c', password: 'pw', acceptTerms: true });
		},
	);

	it('gives up on a server that takes the connection and never answers, and ends the request', async () => {
		const app = await load(null);
		let signal: AbortSignal | undefined;
		app.client.configureServerClient({
			base: 'http://srv',
			fetch: (request) => {
				signal = request.signal;
				return new Promise(() => {});
			},
		});
		vi.useFakeTimers();
		const signing = app.signIn('a@b.c', 'pw', false);
		const failed = expect(signing).rejects.toThrow(
			"Tolvy's server didn't answer in time. Try again in a moment.",
		);
		await vi.advanceTimersByTimeAsync(app.SIGN_IN_TIMEOUT_MS - 1);
		expect(signal?.aborted).toBe(false);
		await vi.advanceTimersByTimeAsync(1);
		await failed;
		expect(signal?.aborted).toBe(true);
		expect(app.accountState.user).toBeNull();
	});

	it('signs out: revokes the token on the server, removes it and clears the user data', async () => {
		signedInServer();
		serve('POST v1/auth/logout', { body: {} });
		const app = await load();
		await app.restoreSession();
		app.accountState.google.connected = true;
		app.billingState.info = { plan: 'basic', status: 'active' };

		await app.signOut();
		expect(sent.at(-1)).toMatchObject({ route: 'v1/auth/logout', auth: 'Bearer tok-1' });
		expect(shell.argsOf('secret_set')).toEqual([{ account: 'session', value: '' }]);
		expect(app.accountState.user).toBeNull();
		expect(app.accountState.announcement).toBe('');
		expect(app.accountState.google).toEqual(app.emptyGoogleStatus());
		expect(app.billingState.info).toBeNull();
		expect(app.team.adminBots).toEqual([]);

		await app.googleSignInAvailable();
		expect(sent.at(-1)?.auth).toBeUndefined();
	});

	it('signs out even when the server has no sign-out route or cannot be reached', async () => {
		signedInServer();
		const app = await load();
		await app.restoreSession();
		await app.signOut();
		expect(app.accountState.user).toBeNull();
	});

	it('offers Google only when the providers answer says so', async () => {
		const app = await load(null);
		for (const [reply, offered] of [
			[{ body: { google: true } }, true],
			[{ body: { google: 1 } }, true],
			[{ body: {} }, false],
			[{ status: 500 }, false],
		] as [Reply, boolean][]) {
			serve('GET v1/auth/providers', reply);
			expect(await app.googleSignInAvailable()).toBe(offered);
		}
	});
});

describe('Google sign-in in the browser', () => {
	async function startGoogle(polls: Reply[]) {
		vi.useFakeTimers();
		signedInServer();
		serve('POST v1/auth/google/start', {
			body: { url: 'https://accounts.example/o?x=1', pollId: 'a b' },
		});
		let n = 0;
		serve('GET v1/auth/google/poll?id=a%20b', () => polls[Math.min(n++, polls.length - 1)]!);
		const app = await load(null);
		vi.spyOn(console, 'error').mockImplementation(() => {});
		const run = app.signInWithGoogle();
		const outcome = run.then(
			() => 'ok',
			(error: Error) => error.message,
		);
		return { app, run, outcome, polls: () => n };
	}

	it('opens the browser, polls every 2 s through pending and failed polls, then signs in', async () => {
		const { app, outcome, polls } = await startGoogle([
			'offline',
			{ body: { status: 'pending' } },
			{ body: { status: 'done', token: 'tok-g', user: USER } },
		]);
		await vi.advanceTimersByTimeAsync(1_999);
		expect(shell.argsOf('plugin:opener|open_url')).toEqual([
			{ url: 'https://accounts.example/o?x=1' },
		]);
		expect(polls()).toBe(0);
		await vi.advanceTimersByTimeAsync(6_001);
		expect(await outcome).toBe('ok');
		expect(polls()).toBe(3);
		expect(shell.argsOf('secret_set')).toEqual([{ account: 'session', value: 'tok-g' }]);
		expect(app.accountState.user?.email).toBe(USER.email);
	});

	it.each([
		[{ body: { status: 'denied', error: 'Access denied.' } }, 'Access denied.'],
		[{ body: { status: 'expired' } }, 'Google sign-in expired. Try again.'],
		['offline', "Google sign-in wasn't finished. Try again."],
	] as [Reply, string][])('a poll answered %j ends with %j', async (reply, message) => {
		const { outcome, polls } = await startGoogle([reply]);
		await vi.advanceTimersByTimeAsync(300_000);
		expect(await outcome).toBe(message);
		if (reply === 'offline') expect(polls()).toBe(150);
	});

	it('stops polling, changing nothing, once the user signs in with a password', async () => {
		const { app, outcome, polls } = await startGoogle([
			{ body: { status: 'pending' } },
			{ body: { status: 'done', token: 'tok-g', user: { email: 'other@example.com' } } },
		]);
		await vi.advanceTimersByTimeAsync(2_000);
		serve('POST v1/auth/login', { body: { token: 'tok-pw', user: USER } });
		await app.signIn(USER.email, 'pw', false);
		await vi.advanceTimersByTimeAsync(10_000);
		expect(await outcome).toBe('ok');
		expect(polls()).toBe(1);
		expect(app.accountState.user?.email).toBe(USER.email);
		expect(shell.argsOf('secret_set').map((a) => a.value)).toEqual(['tok-pw']);
	});
});

describe('standing rules', () => {
	it('takes the balance from every answer and signs out on a 401', async () => {
		signedInServer();
		const app = await load();
		await app.restoreSession();
		app.billingState.info = { status: 'active' };

		serve('GET v1/billing/subscription', {
			body: { status: 'active' },
			headers: [['x-credits', '0']],
		});
		await app.loadSubscription();
		await app.settle();
		expect(app.accountState.user?.credits).toBe(0);

		serve('GET v1/billing/subscription', { status: 401, body: { error: 'Session expired.' } });
		await app.loadSubscription();
		await app.settle();
		expect(app.accountState.user).toBeNull();
		expect(app.billingState.info).toBeNull();
		expect(app.team.adminBots).toEqual([]);
		// The stored token stays; the next sign-in replaces it.
		expect(shell.argsOf('secret_set')).toEqual([]);
	});

	it("shows the next user their own balance, not the last answer's of the user before", async () => {
		signedInServer();
		serve('POST v1/auth/logout', { body: {} });
		const app = await load();
		await app.restoreSession();
		serve('GET v1/billing/subscription', { body: {}, headers: [['x-credits', '3']] });
		await app.loadSubscription();
		await app.settle();
		expect(app.accountState.user?.credits).toBe(3);
		await app.signOut();

		const bob = { email: 'bob@example.com', role: 'user', credits: 900 };
		serve('POST v1/auth/login', { body: { token: 'tok-bob', user: bob } });
		serve('GET v1/me', { body: { user: bob, termsVersion: '2' } });
		await app.signIn('bob@example.com', 'pw', false);
		await app.settle();
		expect(app.accountState.user).toMatchObject({ email: 'bob@example.com', credits: 900 });
	});

	it('reloads the account in the new language when the language changes', async () => {
		signedInServer();
		const app = await load('tok-1', 'is');
		await app.restoreSession();
		expect(app.accountState.plans[0]?.name).toBe('Grunnur');
		app.setLanguage('en');
		await vi.waitFor(() => expect(app.accountState.plans[0]?.name).toBe('Basic'));
		expect(sent.filter((r) => r.route === 'v1/me')).toHaveLength(2);
		app.setLanguage('is');
		await vi.waitFor(() => expect(app.accountState.plans[0]?.features[0]).toBe('5.000 einingar'));
	});
});

describe('terms and account operations', () => {
	it.each([
		// user's version, server's version, pending
		['2', '2', false],
		['1', '2', true],
		[undefined, '2', true],
		['1', null, false],
		['1', '', false],
	])('a user who accepted %j with %j in force: pending %s', async (mine, current, pending) => {
		const app = await load();
		app.accountState.user = { email: 'a@b.c', termsVersion: mine };
		app.accountState.termsVersion = current;
		expect(app.termsPending()).toBe(pending);
		app.accountState.user = null;
		expect(app.termsPending()).toBe(false);
	});

	it('accepts the terms in force and links to them in the UI language', async () => {
		serve('POST v1/terms/accept', { body: {} });
		const app = await load();
		app.accountState.user = { email: 'a@b.c', termsVersion: '1' };
		app.accountState.termsVersion = '2';
		await app.acceptNewTerms();
		expect(sent[0]?.body).toEqual({ version: '2' });
		expect(app.termsPending()).toBe(false);
		expect(app.termsUrl()).toBe('http://127.0.0.1:8787/terms?lang=en');
		app.setLanguage('is');
		expect(app.termsUrl()).toBe('http://127.0.0.1:8787/terms?lang=is');
	});

	it('opens checkout for a plan that needs payment, else reloads; lays an e-mail change over the user', async () => {
		signedInServer();
		serve('POST v1/billing/plan', (body) => ({
			body: (body as { id: string }).id === 'pro' ? { url: 'https://pay.example/c' } : {},
		}));
		serve('GET v1/billing/subscription', {
			body: { plan: 'basic', status: 'active', periodEnd: 1, cancelAtPeriodEnd: false },
		});
		const app = await load();
		await app.restoreSession();
		expect(await app.changePlan('pro')).toBe('checkout');
		expect(shell.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://pay.example/c' }]);
		expect(await app.changePlan('basic')).toBe('changed');
		expect(app.billingState.info?.status).toBe('active');

		serve('POST v1/account/email', { body: {} });
		await app.changeEmail('new@example.com', 'pw');
		expect(app.accountState.user?.email).toBe(USER.email);
		serve('POST v1/account/email', { body: { user: { email: 'new@example.com' } } });
		await app.changeEmail('new@example.com', 'pw');
		expect(app.accountState.user).toMatchObject({ email: 'new@example.com', credits: 40 });
		expect(sent.at(-1)?.body).toEqual({ email: 'new@example.com', current: 'pw' });
	});
});

describe('money and versions', () => {
	it.each([
		[undefined, 990, 'en', '€9.90'],
		['', 1000, 'en', '€10.00'],
		['usdt', 1000, 'en', '€10.00'],
		[' USD ', 990, 'en', '$9.90'],
		['isk', 123456, 'is', '1.235 kr.'],
	])('currency %j: %i minor units in %s read %j', async (currency, minor, lang, text) => {
		const app = await load('tok-1', lang);
		app.accountState.currency = app.normaliseCurrency(currency);
		expect(app.formatMoney(minor).replace(/\s/g, ' ')).toBe(text);
	});

	it('falls back to two decimals and the code when the locale refuses the currency', async () => {
		const app = await load();
		vi.spyOn(Intl, 'NumberFormat').mockImplementation(() => {
			throw new RangeError('bad currency');
		});
		expect(app.formatMoney(990)).toBe('9.90 USD');
	});

	it.each([
		['1.2.10', '1.2.9', true],
		['1.2', '1.2.0', false],
		['1.2.3.1', '1.2.3', true],
		['1.3-beta', '1.2', false],
		['1.2', '1.3-beta', false],
		['2', '10', false],
		['1..2', '1.0.1', true],
	])('%s is newer than %s: %s', async (a, b, newer) => {
		const { isNewerVersion } = await import('./plans');
		expect(isNewerVersion(a, b)).toBe(newer);
	});
});
