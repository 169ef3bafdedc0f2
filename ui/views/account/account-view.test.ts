// The Account tab in jsdom against a scripted server: which plan question is asked and when,
// the subscription card's states, the balance, the sign-in forms and the general rows.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fake-shell';
import type { ShellRequest, ShellResponse } from '../../server';

type Reply = { status?: number; body?: unknown };
let shell: FakeShell;
let routes: Record<string, Reply | ((body: any) => Reply)>;
let sent: { route: string; body: any }[];

async function fakeFetch(request: ShellRequest): Promise<ShellResponse> {
	const route = `${request.method} ${request.url.replace('http://srv/', '')}`;
	const body = request.body ? JSON.parse(new TextDecoder().decode(request.body)) : undefined;
	sent.push({ route, body });
	const handler = routes[route] ?? { status: 404, body: { error: 'no such route' } };
	const reply = typeof handler === 'function' ? handler(body) : handler;
	return {
		status: reply.status ?? 200,
		headers: [],
		bytes: async () => new TextEncoder().encode(JSON.stringify(reply.body ?? {})),
	};
}

const PLANS = [
	{ id: 'small', name: 'Small', amount: 490, credits: 2000, features: [] },
	{ id: 'basic', name: 'Basic', amount: 990, credits: 5000, features: ['Voice'] },
	{ id: 'twin', name: 'Twin', amount: 990, credits: 5500, features: [] },
	{ id: 'pro', name: 'Pro', amount: 1990, credits: 12000, features: [] },
];
// 5 January 2031, noon UTC.
const PERIOD_END = Date.UTC(2031, 0, 5, 12) / 1000;

interface Setup {
	user?: Record<string, unknown>;
	subscription?: Record<string, unknown>;
	config?: Record<string, unknown>;
	lang?: string;
	before?: (loaded: Awaited<ReturnType<typeof modules>>) => void;
}

async function modules() {
	return {
		svelte: await import('svelte'),
		account: await import('../../stores'),
		settings: await import('../../stores'),
		dialogs: await import('../../kit'),
		devices: await import('../../devices'),
		updates: await import('../updates/updates.svelte'),
	};
}

async function open(setup: Setup = {}) {
	localStorage.clear();
	localStorage.setItem('lang', setup.lang ?? 'en');
	vi.resetModules();
	shell = installFakeShell();
	shell.answer('secret_get', 'tok');
	sent = [];
	routes = {
		'GET v1/me': {
			body: { user: { email: 'ada@example.com', credits: 1234, plan: 'basic', ...setup.user } },
		},
		'GET v1/config': {
			body: { currency: 'usd', plans: PLANS, packs: [], levels: [], ...setup.config },
		},
		'GET v1/billing/subscription': {
			body: {
				plan: 'basic',
				status: 'active',
				periodEnd: PERIOD_END,
				cancelAtPeriodEnd: false,
				...setup.subscription,
			},
		},
	};
	const client = await import('../../server');
	client.configureServerClient({ base: 'http://srv', fetch: fakeFetch });
	const m = await modules();
	setup.before?.(m);
	const { default: AccountView } = await import('./AccountView.svelte');
	const target = document.createElement('div');
	document.body.append(target);
	const onClose = vi.fn();
	m.svelte.mount(AccountView, { target, props: { onClose } });
	const settle = async () => {
		for (let i = 0; i < 10; i++) await new Promise((resolve) => setTimeout(resolve, 0));
		m.svelte.flushSync();
	};
	await settle();
	const buttons = () => [...target.querySelectorAll('button')];
	const button = (label: string) => {
		const found = buttons().find((b) => b.textContent?.trim() === label);
		if (!found) throw new Error(`no button "${label}" in: ${target.textContent}`);
		return found;
	};
	const has = (label: string) => buttons().some((b) => b.textContent?.trim() === label);
	const text = () => (target.textContent ?? '').replace(/\s+/g, ' ');
	const dialog = () => m.dialogs.dialogQueue.queue[0];
	const answer = async (value: 'ok' | 'cancel') => {
		m.dialogs.answerDialog(dialog()!, value);
		await settle();
	};
	const type = (placeholder: string, value: string) => {
		const field = target.querySelector<HTMLInputElement>(`input[placeholder="${placeholder}"]`)!;
		field.value = value;
		field.dispatchEvent(new Event('input', { bubbles: true }));
		m.svelte.flushSync();
	};
	const posted = (route: string) => sent.filter((entry) => entry.route === route);
	return { ...m, target, onClose, settle, button, has, text, dialog, answer, type, posted };
}

afterEach(() => {
	document.body.innerHTML = '';
});

describe('changing plans', () => {
	it.each([
		[
			'a dearer plan is an upgrade with the credit difference',
			'Upgrade to Pro',
			'Upgrade to Pro?',
			"You pay the difference for the rest of this period now, and get 7000 extra credits right away. After that it's $19.90 a month.",
			'Upgrade',
		],
		[
			'a cheaper plan is a switch',
			'Switch to Small',
			'Switch to Small?',
			"The unused part of your current plan is credited to your next invoice. From then on it's $4.90 a month with 2000 credits.",
			'Switch',
		],
		[
			'a plan of the same amount is a switch',
			'Switch to Twin',
			'Switch to Twin?',
			"The unused part of your current plan is credited to your next invoice. From then on it's $9.90 a month with 5500 credits.",
			'Switch',
		],
	])('%s', async (_, label, title, question, confirm) => {
		const view = await open();
		expect(view.button('Current plan').disabled).toBe(true);
		view.button(label).click();
		await view.settle();
		expect(view.dialog()).toMatchObject({ title, text: question });
		expect(view.dialog()!.choices.map((choice) => choice.label)).toEqual([confirm, 'Cancel']);
		await view.answer('cancel');
		expect(view.posted('POST v1/billing/plan')).toHaveLength(0);
		expect(view.text()).not.toContain("You're now on");
	});

	it('changes the plan once confirmed and names it', async () => {
		const view = await open();
		routes['POST v1/billing/plan'] = () => {
			routes['GET v1/billing/subscription'] = {
				body: { plan: 'pro', status: 'active', periodEnd: PERIOD_END },
			};
			return { body: {} };
		};
		view.button('Upgrade to Pro').click();
		await view.settle();
		await view.answer('ok');
		expect(view.posted('POST v1/billing/plan').map((entry) => entry.body)).toEqual([{ id: 'pro' }]);
		expect(view.text()).toContain("You're now on Pro.");
		expect(view.button('Current plan').closest('.plan')!.textContent).toContain('Pro');
		expect(view.has('Switch to Basic')).toBe(true);
	});

	// The account may name a plan without any subscription behind it: nothing to prorate.
	it('asks nothing without a subscription and sends the user to the payment page', async () => {
		const view = await open({ subscription: { plan: null, status: '', periodEnd: null } });
		routes['POST v1/billing/plan'] = { body: { url: 'https://pay.example/cs_1' } };
		expect(view.text()).toContain('Basic');
		expect(view.has('Current plan')).toBe(false);
		expect(view.text()).not.toContain('Card and invoices');
		view.button('Subscribe').click();
		await view.settle();
		expect(view.dialog()).toBeUndefined();
		expect(shell.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://pay.example/cs_1' }]);
		expect(view.text()).toContain(
			'Finish the payment in your browser. Your plan updates automatically.',
		);
	});

	it("shows the server's refusal and leaves the button usable", async () => {
		const view = await open();
		routes['POST v1/billing/plan'] = { status: 404, body: { error: "That plan doesn't exist." } };
		view.button('Switch to Small').click();
		await view.settle();
		await view.answer('ok');
		expect(view.target.querySelector('[role=alert]')!.textContent).toBe("That plan doesn't exist.");
		expect(view.button('Switch to Small').disabled).toBe(false);
		expect(view.has('Current plan')).toBe(true);
	});
});

describe('the subscription card', () => {
	it.each([
		[
			'ending',
			{ cancelAtPeriodEnd: true },
			['Ending', "Ends January 5, 2031. You won't be charged again."],
			'Keep subscription',
		],
		[
			'past due',
			{ status: 'past_due' },
			['Payment failed', '$9.90 a month · renews January 5, 2031'],
			'Cancel subscription',
		],
		['active', {}, ['Active', '$9.90 a month · renews January 5, 2031'], 'Cancel subscription'],
	])('%s', async (_, subscription, lines, action) => {
		const view = await open({ subscription });
		const card = view.target.querySelector('.subscription')!.textContent!.replace(/\s+/g, ' ');
		for (const line of lines) expect(card).toContain(line);
		expect(view.has(action)).toBe(true);
	});

	it('cancels only once confirmed, and keeps a cancelled one', async () => {
		const view = await open();
		routes['POST v1/billing/cancel'] = { body: {} };
		view.button('Cancel subscription').click();
		await view.settle();
		expect(view.dialog()).toMatchObject({
			title: 'Cancel your subscription?',
			text: "You keep Basic and your credits until January 5, 2031. After that you're not charged again. Credits you've bought never expire.",
		});
		expect(view.dialog()!.choices).toEqual([
			{ label: 'Cancel subscription', value: 'ok', kind: 'danger' },
			{ label: 'Keep it', value: 'cancel' },
		]);
		await view.answer('cancel');
		expect(view.posted('POST v1/billing/cancel')).toHaveLength(0);

		view.button('Cancel subscription').click();
		await view.settle();
		routes['GET v1/billing/subscription'] = {
			body: { plan: 'basic', status: 'active', periodEnd: PERIOD_END, cancelAtPeriodEnd: true },
		};
		await view.answer('ok');
		expect(view.text()).toContain('Your subscription ends at the end of the period.');
		view.button('Keep subscription').click();
		await view.settle();
		expect(view.posted('POST v1/billing/cancel').map((entry) => entry.body)).toEqual([
			{ resume: false },
			{ resume: true },
		]);
		expect(view.text()).toContain('Your subscription continues.');
	});
});

describe('the account', () => {
	it.each([
		['a balance with its questions', { credits: 1234 }, ['1,234', 'about 246 questions']],
		['an unlimited user', { unlimited: true, role: 'admin' }, ['Unlimited', 'Basic · admin']],
	])('shows %s', async (_, user, lines) => {
		const view = await open({ user });
		for (const line of lines) expect(view.text()).toContain(line);
		if ('unlimited' in user) expect(view.text()).not.toContain('questions');
	});

	it('selects the default level until one is chosen, and stores the choice', async () => {
		const view = await open({
			config: {
				levels: [{ id: 'balanced', model: 'm', relative: 0.4 }],
				defaults: { aiLevel: 'balanced' },
			},
		});
		const cards = () => [...view.target.querySelectorAll('[role=radio]')];
		expect(cards()).toHaveLength(1);
		expect(cards()[0]!.getAttribute('aria-checked')).toBe('true');
		expect(cards()[0]!.textContent).toContain('≈ 40% of the cost');
		(cards()[0] as HTMLElement).click();
		expect(localStorage.getItem('pref.aiLevel')).toBe('"balanced"');
	});

	it('keeps a short password from being saved and never sends two different ones', async () => {
		const view = await open();
		routes['POST v1/account/password'] = { body: {} };
		view.button('Change').closest('.card')!.querySelectorAll('button')[1]!.click();
		await view.settle();
		view.type('Current password', 'old secret');
		view.type('New password (at least 8 characters)', '7 chars');
		expect(view.button('Save password').disabled).toBe(true);
		view.type('New password (at least 8 characters)', 'eight ch');
		view.type('Repeat new password', 'eight cx');
		view.button('Save password').click();
		await view.settle();
		expect(view.text()).toContain("The new passwords don't match.");
		expect(view.posted('POST v1/account/password')).toHaveLength(0);
		view.type('Repeat new password', 'eight ch');
		view.button('Save password').click();
		await view.settle();
		expect(view.posted('POST v1/account/password').map((entry) => entry.body)).toEqual([
			{ current: 'old secret', password: 'eight ch' },
		]);
		expect(view.text()).toContain('Password changed.');
		expect(view.has('Save password')).toBe(false);
	});

	it('sends a new address trimmed and shows it', async () => {
		const view = await open();
		routes['POST v1/account/email'] = (body) => ({ body: { user: { email: body.email } } });
		view.button('Change').click();
		await view.settle();
		view.type('New email', '  ada@lovelace.example ');
		expect(view.button('Save email').disabled).toBe(true);
		view.type('Current password', 'secret');
		view.button('Save email').click();
		await view.settle();
		expect(view.posted('POST v1/account/email')[0]!.body).toEqual({
			email: 'ada@lovelace.example',
			current: 'secret',
		});
		expect(view.text()).toContain('Email changed.');
		expect(view.text()).toContain('ada@lovelace.example');
	});

	it('signs out and closes the drawer', async () => {
		const view = await open();
		view.button('Sign out').click();
		await view.settle();
		expect(view.onClose).toHaveBeenCalledOnce();
		expect(view.account.accountState.user).toBeNull();
	});
});

describe('the general section', () => {
	it.each([
		['no other computer online', [], true, null],
		['this computer active', [{ id: 'other', name: 'Den' }], true, 'Desk (this computer)'],
		['another computer active', [{ id: 'other', name: 'Den' }], false, 'Den'],
	])('with %s', async (_, online, active, line) => {
		const view = await open({
			before: ({ devices }) => {
				devices.deviceState.name = 'Desk';
				devices.deviceState.active = active;
				devices.deviceState.activeName = active ? 'Desk' : 'Den';
				devices.deviceState.online = [{ id: devices.deviceState.id, name: 'Desk' }, ...online];
			},
		});
		expect(view.text().includes('Scheduled bots and always-listening run on')).toBe(line !== null);
		if (line) expect(view.text()).toContain(line);
		expect(view.has('Use this computer')).toBe(!active);
	});

	it('says what the manual check found, in Icelandic too', async () => {
		const view = await open({ lang: 'is', user: { role: 'admin' } });
		shell.answer('plugin:updater|check', { version: '9.0.0', notes: '' });
		view.updates.updateState.current = '1.2.0';
		view.button('Athuga uppfærslur').click();
		await view.settle();
		expect(view.text()).toContain('Útgáfa 9.0.0 er komin — sjá spjaldið neðst í hliðarstikunni.');
		expect(view.text()).toContain('Tolvy 1.2.0 · 9.0.0 komin');
		expect(view.text()).toContain('Þjónn (aðeins admin) 127.0.0.1:8787');
	});

	it('says a failed check failed, beside its button, never that this is the latest', async () => {
		const view = await open();
		shell.reject('plugin:updater|check', 'Could not connect to server');
		view.button('Check for updates').click();
		await view.settle();
		expect(view.text()).not.toContain('You have the latest version.');
		const note = view.button('Check for updates')!.closest('.row')!.nextElementSibling!;
		expect([note.getAttribute('role'), note.textContent?.trim()]).toEqual([
			'alert',
			"Couldn't check for updates: Could not connect to server",
		]);
		shell.answer('plugin:updater|check', null);
		view.button('Check for updates').click();
		await view.settle();
		expect(view.text()).toContain('You have the latest version.');
		expect(view.text()).not.toContain("Couldn't check for updates");
	});
});
