// @vitest-environment jsdom
// The account view against a real tolvy-server and a payment provider stub on loopback: a first
// plan goes to the payment page without a question, the provider's signed events make it a
// subscription, an upgrade is asked and applied, a plan that does not exist is refused with
// nothing changed, and a switch in Icelandic. The view is not in the built page's layout yet,
// so it is mounted here with the page's own modules.
import { createHmac } from 'node:crypto';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installFakeShell } from '../fake-shell';
import { fetchFrom, until } from './mounted';
import { startProductServer, type ProductServer } from './product-server';

const WEBHOOK_SECRET = 'whsec_test';
let server: ProductServer;
let stripe: Server;
const seen: { method: string; path: string; form: URLSearchParams }[] = [];

// The provider's API as the server uses it for one customer and one subscription.
function stripeAnswer(method: string, path: string): unknown {
	if (method === 'POST' && path === '/v1/customers') return { id: 'cus_1' };
	if (method === 'POST' && path === '/v1/checkout/sessions')
		return { id: 'cs_1', url: 'https://pay.example/cs_1' };
	if (method === 'GET' && path === '/v1/subscriptions/sub_1')
		return { id: 'sub_1', items: { data: [{ id: 'si_1' }] } };
	if (method === 'POST' && path === '/v1/prices') return { id: `price_${seen.length}` };
	if (method === 'POST' && path === '/v1/subscriptions/sub_1') return { id: 'sub_1' };
	return null;
}

beforeAll(async () => {
	stripe = createServer((req, res) => {
		let body = '';
		req.on('data', (chunk) => (body += chunk));
		req.on('end', () => {
			const path = new URL(req.url ?? '/', 'http://x').pathname;
			seen.push({ method: req.method ?? '', path, form: new URLSearchParams(body) });
			const answer = stripeAnswer(req.method ?? '', path);
			res.writeHead(answer ? 200 : 404, { 'Content-Type': 'application/json' });
			res.end(JSON.stringify(answer ?? { error: { message: 'no such route' } }));
		});
	});
	await new Promise<void>((resolve) => stripe.listen(0, '127.0.0.1', resolve));
	server = await startProductServer({
		TOLVY_SERVER_STRIPE_SECRET_KEY: 'sk_test',
		TOLVY_SERVER_STRIPE_WEBHOOK_SECRET: WEBHOOK_SECRET,
		TOLVY_SERVER_STRIPE_API_URL: `http://127.0.0.1:${(stripe.address() as AddressInfo).port}`,
	});
}, 60_000);

afterAll(async () => {
	await server?.stop();
	await new Promise((resolve) => stripe?.close(resolve));
});

async function deliver(id: string, type: string, object: Record<string, unknown>) {
	const body = JSON.stringify({ id, type, data: { object } });
	const time = Math.floor(Date.now() / 1000);
	const signature = createHmac('sha256', WEBHOOK_SECRET).update(`${time}.${body}`).digest('hex');
	const response = await fetch(`${server.origin}/v1/billing/webhook`, {
		method: 'POST',
		headers: {
			'Content-Type': 'application/json',
			'Stripe-Signature': `t=${time},v1=${signature}`,
		},
		body,
	});
	expect(response.status).toBe(200);
}

let token = '';

describe('the account view against the server', () => {
	it('subscribes, upgrades, refuses an unknown plan and switches in Icelandic', async () => {
		const made = await server.call('v1/auth/register', {
			email: 'ada@example.com',
			password: 'long enough',
			acceptTerms: true,
		});
		expect(made.status).toBe(200);
		token = made.body.token;

		const shell = installFakeShell();
		shell.answer('secret_get', () => token);
		const { configureServerClient } = await import('../../server');
		configureServerClient({ base: 'http://127.0.0.1:8787', fetch: fetchFrom(() => server) });
		const { mount, unmount, flushSync } = await import('svelte');
		const { default: AccountView } = await import('../../views/account/AccountView.svelte');
		const { accountState } = await import('../../stores');
		const { dialogQueue, answerDialog } = await import('../../kit');
		const { setLanguage } = await import('../../bridge');

		const open = () => {
			const target = document.createElement('div');
			document.body.replaceChildren(target);
			return mount(AccountView, { target, props: { onClose: () => {} } });
		};
		const text = () => (document.body.textContent ?? '').replace(/\s+/g, ' ');
		const button = (label: string) =>
			[...document.querySelectorAll('button')].find((b) => b.textContent?.trim() === label);
		const press = (label: string) => {
			const found = button(label);
			if (!found) throw new Error(`no button "${label}" in: ${text()}`);
			found.click();
			flushSync();
		};
		const confirm = async (title: string) => {
			await until(() => dialogQueue.queue.length > 0, `the question "${title}"`);
			expect(dialogQueue.queue[0]!.title).toBe(title);
			const question = dialogQueue.queue[0]!.text;
			answerDialog(dialogQueue.queue[0]!, 'ok');
			return question;
		};
		const subscription = () =>
			server
				.sql(
					"SELECT plan, status FROM subscriptions JOIN users ON users.id = user_id WHERE email = 'ada@example.com'",
				)
				.trim();

		// A first plan: no question, the provider's page in the browser.
		let view = open();
		await until(() => button('Subscribe') !== undefined, 'the plans');
		expect(text()).toContain('No subscription');
		press('Subscribe');
		await until(() => text().includes('Finish the payment in your browser.'), 'the checkout');
		expect(dialogQueue.queue).toHaveLength(0);
		expect(shell.argsOf('plugin:opener|open_url')).toEqual([{ url: 'https://pay.example/cs_1' }]);
		unmount(view);

		// Paid: the provider's events make it a subscription.
		const periodEnd = Math.floor(Date.now() / 1000) + 20 * 86_400;
		await deliver('evt_1', 'checkout.session.completed', {
			id: 'cs_1',
			mode: 'subscription',
			subscription: 'sub_1',
		});
		await deliver('evt_2', 'customer.subscription.updated', {
			id: 'sub_1',
			customer: 'cus_1',
			status: 'active',
			current_period_end: periodEnd,
			metadata: { plan: 'basic' },
		});
		expect(subscription()).toBe('basic|active');

		view = open();
		await until(() => text().includes('Upgrade to Pro'), 'the subscription');
		expect(button('Current plan')!.closest('.plan')!.textContent).toContain('Basic');
		press('Upgrade to Pro');
		expect(await confirm('Upgrade to Pro?')).toContain('get 7000 extra credits right away');
		await until(() => text().includes("You're now on Pro."), 'the upgrade');
		expect(subscription()).toBe('pro|active');
		expect(button('Current plan')!.closest('.plan')!.textContent).toContain('Pro');
		const changes = seen.filter(
			(call) => call.method === 'POST' && call.path === '/v1/subscriptions/sub_1',
		);
		expect(changes.map((call) => call.form.get('proration_behavior'))).toEqual(['always_invoice']);

		// A plan the server no longer offers: its text, and nothing changed anywhere.
		accountState.plans.push({ id: 'gold', name: 'Gold', amount: 990, credits: 1, features: [] });
		flushSync();
		press('Switch to Gold');
		await confirm('Switch to Gold?');
		await until(() => document.querySelector('[role=alert]') !== null, 'the refusal');
		expect(document.querySelector('[role=alert]')!.textContent).toBe("That plan doesn't exist.");
		expect(button('Switch to Gold')!.disabled).toBe(false);
		expect(subscription()).toBe('pro|active');
		expect(seen.filter((call) => call.path === '/v1/subscriptions/sub_1')).toHaveLength(2);
		unmount(view);

		setLanguage('is');
		view = open();
		await until(() => text().includes('Skipta í Grunnur'), 'the Icelandic plans');
		expect(text()).toContain('Virk');
		press('Skipta í Grunnur');
		expect(await confirm('Skipta í Grunnur?')).toContain('með 5000 einingum');
		await until(() => text().includes('Þú ert nú á Grunnur.'), 'the switch');
		expect(subscription()).toBe('basic|active');
		expect(button('Núverandi leið')!.closest('.plan')!.textContent).toContain('Grunnur');
		unmount(view);
	}, 120_000);
});
