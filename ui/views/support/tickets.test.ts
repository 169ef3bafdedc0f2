// Support tickets: the poll, the calls, the screen state and the mounted view.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fake-shell';
import type { ShellRequest, ShellResponse } from '../../server';

// A scripted server behind the client's HTTP seam: "METHOD route" → an answer body, or a status.
type Answer = { status: number; body?: unknown } | Record<string, unknown>;
let routes: Map<string, (body: unknown) => Answer | Promise<Answer>>;
let sent: { route: string; method: string; body: unknown }[];
let shell: FakeShell;
// The ticket module of the running test, whose poll ends with it.
let loaded: typeof import('./tickets.svelte') | undefined;

async function fakeFetch(request: ShellRequest): Promise<ShellResponse> {
	const route = request.url.replace('http://srv/', '');
	const body = request.body ? JSON.parse(new TextDecoder().decode(request.body)) : undefined;
	sent.push({ route, method: request.method, body });
	const handler = routes.get(`${request.method} ${route}`) ?? routes.get('*');
	const answer = handler ? await handler(body) : { status: 404, body: {} };
	const status = typeof answer.status === 'number' ? answer.status : 200;
	const payload = typeof answer.status === 'number' ? answer.body : answer;
	return {
		status,
		headers: [],
		bytes: async () => new TextEncoder().encode(JSON.stringify(payload ?? {})),
	};
}

const serve = (route: string, answer: Answer | ((body: unknown) => Answer | Promise<Answer>)) =>
	routes.set(route, typeof answer === 'function' ? answer : () => answer);

async function load() {
	localStorage.clear();
	vi.resetModules();
	shell = installFakeShell();
	shell.answer('secret_get', 'tok');
	const client = await import('../../server');
	client.configureServerClient({ base: 'http://srv', fetch: fakeFetch });
	const svelte = await import('svelte');
	loaded = await import('./tickets.svelte');
	return {
		...loaded,
		...(await import('./screen.svelte')),
		...(await import('../../stores')),
		...(await import('../../bridge')),
		settle: async () => {
			for (let i = 0; i < 5; i++) await Promise.resolve();
			if (vi.isFakeTimers()) await vi.advanceTimersByTimeAsync(0);
			else await new Promise((resolve) => setTimeout(resolve, 0));
			svelte.flushSync();
			for (let i = 0; i < 20; i++) await Promise.resolve();
		},
	};
}

const notified = () => shell.argsOf('plugin:notification|notify');

beforeEach(() => {
	routes = new Map();
	sent = [];
});
afterEach(() => {
	loaded?.resetTicketPolling();
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

// A closed ticket as support sees it.
const THREAD = {
	id: 4,
	subject: 'Voice',
	status: 'closed',
	email: 'ada@example.com',
	meta: { version: '0.4.1', lang: 'en' },
	messages: [
		{ id: 1, author: 'user', body: '<b>Silent</b>\n  since Monday', createdAt: 1 },
		{ id: 2, author: 'admin', body: 'Fixed', createdAt: 2 },
	],
};

describe('the ticket poll', () => {
	it('notifies only when the count of tickets with a new reply rises', async () => {
		const app = await load();
		app.accountState.user = { email: 'ada@example.com', role: 'user' };
		shell.answer('plugin:notification|is_permission_granted', true);
		let unread = 0;
		serve('GET v1/tickets', () => ({ tickets: [], unread }));
		// Counts from the server, poll by poll, and the notifications shown in all after each.
		for (const [count, shown] of [
			[1, 1],
			[1, 1],
			[0, 1],
			[2, 2],
		] as const) {
			unread = count;
			await app.pollTickets();
			expect(app.ticketState.unread).toBe(count);
			expect(notified()).toHaveLength(shown);
		}
		expect(notified()[0]).toEqual({
			options: { title: 'Tolvy support replied', body: 'Open Settings → Help to read it.' },
		});
	});

	it.each([
		['the web view denies', 'denied', true, 0],
		['the shell does not grant', 'default', false, 0],
		['the shell check fails', 'default', 'fails', 0],
		['the web view grants', 'granted', false, 1],
	])('when %s, the badge still updates', async (_, web, shellGrants, shown) => {
		const app = await load();
		vi.stubGlobal('Notification', { permission: web });
		app.accountState.user = { email: 'ada@example.com', role: 'user' };
		if (shellGrants === 'fails') shell.reject('plugin:notification|is_permission_granted', 'no');
		else shell.answer('plugin:notification|is_permission_granted', shellGrants);
		serve('GET v1/tickets', { tickets: [], unread: 1 });
		await app.pollTickets();
		expect(app.ticketState.unread).toBe(1);
		expect(notified()).toHaveLength(shown);
		// The poll never asks for permission.
		expect(shell.argsOf('plugin:notification|request_permission')).toHaveLength(0);
	});

	it('runs only while someone is signed in, at once on each sign-in, and zeroes on sign-out', async () => {
		vi.useFakeTimers();
		const app = await load();
		serve('GET v1/tickets', { tickets: [], unread: 2 });
		serve('GET v1/admin/tickets?status=open', { tickets: [], open: 5, unread: 9 });
		app.startTicketPolling();
		await app.settle();
		await vi.advanceTimersByTimeAsync(app.POLL_MS);
		expect(sent).toEqual([]);

		app.accountState.user = { email: 'boss@example.com', role: 'admin' };
		await app.settle();
		expect(sent.map((s) => s.route)).toEqual(['v1/tickets', 'v1/admin/tickets?status=open']);
		expect([app.ticketState.unread, app.ticketState.adminOpen]).toEqual([2, 5]);
		await vi.advanceTimersByTimeAsync(app.POLL_MS);
		expect(sent).toHaveLength(4);

		app.accountState.user = null;
		await app.settle();
		expect([app.ticketState.unread, app.ticketState.adminOpen]).toEqual([0, 0]);
		await vi.advanceTimersByTimeAsync(3 * app.POLL_MS);
		expect(sent).toHaveLength(4);

		app.accountState.user = { email: 'ada@example.com', role: 'user' };
		app.startTicketPolling(); // the root calls it on every sign-in: still one poll
		await app.settle();
		expect(sent.slice(4).map((s) => s.route)).toEqual(['v1/tickets']);
	});

	it('tells of a reply once, however often the same account is reloaded', async () => {
		vi.useFakeTimers();
		const app = await load();
		shell.answer('plugin:notification|is_permission_granted', true);
		serve('GET v1/tickets', { tickets: [], unread: 1 });
		app.startTicketPolling();
		app.accountState.user = { email: 'ada@example.com', role: 'user' };
		await app.settle();
		expect(notified()).toHaveLength(1);
		// The drawer, the Account tab and a language change each replace the account object.
		for (const credits of [5, 6, 7]) {
			app.accountState.user = { email: 'ada@example.com', role: 'user', credits };
			await app.settle();
		}
		await vi.advanceTimersByTimeAsync(app.POLL_MS);
		expect(sent.map((s) => s.route)).toEqual(['v1/tickets', 'v1/tickets']);
		expect([app.ticketState.unread, notified().length]).toEqual([1, 1]);
		// Another user with a reply waiting is told.
		app.accountState.user = { email: 'eve@example.com', role: 'user' };
		await app.settle();
		expect(notified()).toHaveLength(2);
	});

	it("drops an answer that lands after its user signed out, and a failed poll's silence", async () => {
		const app = await load();
		app.accountState.user = { email: 'ada@example.com', role: 'user' };
		let answer!: (value: Answer) => void;
		serve('GET v1/tickets', () => new Promise<Answer>((resolve) => (answer = resolve)));
		const poll = app.pollTickets();
		await app.settle();
		app.accountState.user = null;
		answer({ tickets: [], unread: 3 });
		await poll;
		expect(app.ticketState.unread).toBe(0);

		app.accountState.user = { email: 'eve@example.com', role: 'user' };
		app.ticketState.unread = 1;
		serve('GET v1/tickets', { status: 500, body: { error: 'down' } });
		await app.pollTickets();
		expect(app.ticketState.unread).toBe(1);
		expect(notified()).toHaveLength(0);
	});
});

describe('the ticket calls', () => {
	it('send what the server reads, with the ids encoded and the filter only when set', async () => {
		const app = await load();
		app.setLanguage('is');
		vi.stubGlobal('navigator', { platform: 'Linux x86_64' });
		serve('*', {});
		shell.answer('plugin:app|version', '0.4.1');
		await app.createTicket('Rödd', 'Þögn');
		shell.reject('plugin:app|version', 'no app');
		await app.createTicket('Again', 'Still');
		await app.listAdminTickets();
		await app.listAdminTickets('closed');
		await app.getTicket('a/b');
		await app.replyAsAdmin(7, 'Done', true);
		await app.setTicketStatus(7, 'open');
		expect(sent).toEqual([
			{
				route: 'v1/tickets',
				method: 'POST',
				body: {
					subject: 'Rödd',
					body: 'Þögn',
					meta: { version: '0.4.1', platform: 'Linux x86_64', lang: 'is' },
				},
			},
			{
				route: 'v1/tickets',
				method: 'POST',
				body: {
					subject: 'Again',
					body: 'Still',
					meta: { version: '?', platform: 'Linux x86_64', lang: 'is' },
				},
			},
			{ route: 'v1/admin/tickets', method: 'GET', body: undefined },
			{ route: 'v1/admin/tickets?status=closed', method: 'GET', body: undefined },
			{ route: 'v1/tickets/a%2Fb', method: 'GET', body: undefined },
			{ route: 'v1/admin/tickets/7/messages', method: 'POST', body: { body: 'Done', close: true } },
			{ route: 'v1/admin/tickets/7', method: 'PATCH', body: { status: 'open' } },
		]);
	});
});

describe('the tickets screen', () => {
	it('keeps the screen and shows the error text when an action fails', async () => {
		const app = await load();
		const screen = new app.TicketsScreen(false);
		serve('GET v1/tickets', { tickets: [{ id: 4, subject: 'Voice', status: 'open' }], unread: 0 });
		await screen.load();
		serve('GET v1/tickets/4', { status: 500, body: { error: 'The database is down.' } });
		await screen.show(4);
		expect([screen.ticket, screen.list.length, screen.error, screen.busy]).toEqual([
			null,
			1,
			'The database is down.',
			false,
		]);
		serve('GET v1/tickets/4', { ...THREAD, status: 'open' });
		await screen.show(4);
		expect(screen.error).toBe('');
		expect(screen.ticket?.subject).toBe('Voice');
	});

	it('takes a reply on a closed ticket only on the support side, and sends close as chosen', async () => {
		const app = await load();
		serve('GET v1/tickets', { tickets: [], unread: 0 });
		serve('GET v1/tickets/4', THREAD);
		serve('GET v1/admin/tickets', { tickets: [], open: 0 });
		serve('GET v1/admin/tickets/4', THREAD);
		serve('POST v1/admin/tickets/4/messages', {});

		const user = new app.TicketsScreen(false);
		await user.show(4);
		expect(user.takesReply).toBe(false);

		const admin = new app.TicketsScreen(true);
		admin.filter = 'all';
		await admin.show(4);
		expect(admin.takesReply).toBe(true);
		expect(admin.canSend).toBe(false);
		admin.reply = '   ';
		expect(admin.canSend).toBe(false);
		for (const close of [true, false]) {
			admin.reply = ' Thanks ';
			await admin.send(close);
			expect(admin.reply).toBe('');
		}
		expect(sent.filter((s) => s.method === 'POST').map((s) => s.body)).toEqual([
			{ body: 'Thanks', close: true },
			{ body: 'Thanks', close: false },
		]);
		expect(app.metaLine(THREAD.meta)).toBe('version: 0.4.1 · lang: en');
		expect(app.authorName(THREAD.messages[0]!, THREAD, true)).toBe('ada@example.com');
		expect(app.authorName(THREAD.messages[0]!, THREAD, false)).toBe('You');
	});

	it('sends a new ticket trimmed, then opens it; blanks keep it unsendable', async () => {
		const app = await load();
		const screen = new app.TicketsScreen(false);
		screen.subject = '  ';
		screen.body = 'Something';
		expect(screen.canCreate).toBe(false);
		serve('POST v1/tickets', { id: 9 });
		serve('GET v1/tickets', { tickets: [{ id: 9, subject: 'Voice', status: 'open' }], unread: 0 });
		serve('GET v1/tickets/9', { id: 9, subject: 'Voice', status: 'open', messages: [] });
		screen.formOpen = true;
		screen.subject = ' Voice ';
		screen.body = ' Silent \n';
		await screen.submit();
		expect(sent[0]!.body).toMatchObject({ subject: 'Voice', body: 'Silent' });
		expect([screen.formOpen, screen.subject, screen.body, screen.ticket?.id]).toEqual([
			false,
			'',
			'',
			9,
		]);
	});
});

describe('TicketsView', () => {
	const LIST = [
		{
			id: 4,
			subject: 'Voice',
			status: 'closed',
			unread: true,
			updatedAt: 1,
			email: 'ada@example.com',
		},
		{
			id: 5,
			subject: 'Sync',
			status: 'open',
			unread: false,
			updatedAt: 2,
			email: 'ada@example.com',
		},
	];

	async function view(admin: boolean) {
		const app = await load();
		const { mount, flushSync } = await import('svelte');
		const { default: TicketsView } = await import('./TicketsView.svelte');
		const target = document.createElement('div');
		document.body.replaceChildren(target);
		mount(TicketsView, { target, props: { admin } });
		const settle = async () => {
			await app.settle();
			flushSync();
		};
		await settle();
		const texts = (selector: string) =>
			[...target.querySelectorAll(selector)].map((e) => e.textContent?.replace(/\s+/g, ' ').trim());
		const click = async (label: string) => {
			const button = [...target.querySelectorAll('button')].find((b) =>
				b.textContent?.includes(label),
			);
			if (!button) throw new Error(`no button ${label}: ${texts('button').join(' | ')}`);
			button.click();
			await settle();
		};
		return { target, texts, click, settle };
	}

	it("shows the user's list and a closed ticket's thread as text, without a reply box", async () => {
		serve('GET v1/tickets', { tickets: LIST, unread: 1 });
		serve('GET v1/tickets/4', THREAD);
		const { target, texts, click } = await view(false);
		expect(texts('.ticket strong')).toEqual(['Voice', 'Sync']);
		expect(texts('.pill')).toEqual(['Closed', 'Open']);
		expect(target.querySelectorAll('.dot')).toHaveLength(1);

		await click('Voice');
		expect(texts('.bubble .muted').map((t) => t?.split(' · ')[0])).toEqual([
			'You',
			'Tolvy support',
		]);
		const first = target.querySelector('.bubble p');
		expect(first?.textContent).toBe('<b>Silent</b>\n  since Monday');
		expect(first?.querySelector('b')).toBeNull();
		expect(target.querySelector('textarea')).toBeNull();
		expect(target.textContent).toContain(
			'This ticket is closed. Create a new one if you need more help.',
		);
		expect(target.textContent).not.toContain('version: 0.4.1');

		await click('←');
		expect(texts('.ticket strong')).toEqual(['Voice', 'Sync']);
	});

	it('gives support the filter, the details line, the reply box and Reopen on a closed ticket', async () => {
		serve('GET v1/admin/tickets?status=open', { tickets: [LIST[1]], open: 1 });
		serve('GET v1/admin/tickets', { tickets: LIST, open: 1 });
		serve('GET v1/admin/tickets/4', THREAD);
		const { target, texts, click, settle } = await view(true);
		expect(texts('.ticket strong')).toEqual(['Sync']);
		const filter = target.querySelector('select')!;
		filter.value = 'all';
		filter.dispatchEvent(new Event('change', { bubbles: true }));
		await settle();
		expect(texts('.ticket strong')).toEqual(['Voice', 'Sync']);

		await click('Voice');
		expect(target.textContent).toContain('version: 0.4.1 · lang: en');
		expect(texts('.bubble .muted').map((t) => t?.split(' · ')[0])).toEqual([
			'ada@example.com',
			'Tolvy support',
		]);
		expect(target.querySelector('textarea')?.placeholder).toBe('Reply to the user…');
		expect(texts('button')).toContain('Reopen');
		expect(sent.map((s) => s.route)).toEqual([
			'v1/admin/tickets?status=open',
			'v1/admin/tickets',
			'v1/admin/tickets/4',
			'v1/admin/tickets',
		]);
	});
});
