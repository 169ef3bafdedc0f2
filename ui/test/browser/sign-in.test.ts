// The sign-in screen and the terms gate in chromium against a real tolvy-server: the fake shell's
// HTTP component carries the page's requests to it, as the window shell would.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeShell } from '../fake-shell';
import { launchBrowser, servePage, type Browser, type PageHost } from './harness';
import { BUILT_BASE, connectToServer } from './server-page';
import { startProductServer, type ProductServer } from './product-server';

let server: ProductServer;
let host: PageHost;
let browser: Browser;
let page: Page;
let routes: string[];
let users = 0;

beforeAll(async () => {
	[server, host, browser] = await Promise.all([startProductServer(), servePage(), launchBrowser()]);
	await connectToServer(browser, server, (route) => routes.push(route));
}, 60_000);

afterAll(async () => {
	await browser?.close();
	await host?.close();
	await server?.stop();
});

beforeEach(async () => {
	routes = [];
	server.configure(null);
	page = await browser.context.newPage();
	await page.goto(`${host.origin}/index.html`);
	await page.evaluate(() => {
		localStorage.clear();
		localStorage.setItem('guideSeen', '1');
	});
	await page.reload();
	return () => page.close();
});

const newEmail = () => `user${++users}-${Date.now()}@example.com`;

async function registered(): Promise<string> {
	const email = newEmail();
	const made = await server.call('v1/auth/register', {
		email,
		password: 'long enough',
		acceptTerms: true,
	});
	expect(made.status).toBe(200);
	return email;
}

const shellCalls = (cmd: string) =>
	page.evaluate((name) => (window.__TOLVY__ as unknown as FakeShell).argsOf(name), cmd);

async function signInAs(email: string, password = 'long enough') {
	await page.getByPlaceholder('Email').fill(email);
	await page.getByPlaceholder('Password').fill(password);
	await page.getByRole('button', { name: 'Sign in', exact: true }).click();
}

const signInScreen = () => page.getByText('New here? Create an account');
const signedIn = (email: string) => page.getByText(email, { exact: true });

describe('the sign-in screen', () => {
	it('signs up once the terms box is ticked, keeps the session across a restart, and signs out', async () => {
		await signInScreen().waitFor();
		// No Google client is set up on this server.
		expect(await page.getByRole('button', { name: /Google/ }).count()).toBe(0);
		await page.getByRole('button', { name: 'Terms', exact: true }).click();
		expect(await shellCalls('plugin:opener|open_url')).toEqual([
			{ url: `${BUILT_BASE}/terms?lang=en` },
		]);

		await page.getByText('New here? Create an account').click();
		await page.getByText('Create your account').waitFor();
		const email = newEmail();
		await page.getByPlaceholder('Email').fill(email);
		await page.getByPlaceholder('Password').fill('long enough');
		const submit = page.getByRole('button', { name: 'Sign up', exact: true });
		expect(await submit.isDisabled()).toBe(true);
		await page.getByPlaceholder('Password').press('Enter');
		await page.getByRole('checkbox').check();
		expect(await submit.isDisabled()).toBe(false);
		await submit.click();

		await signedIn(email).waitFor();
		// The message box has the keys at once, not after a long walk with Tab.
		await expect.poll(() => page.evaluate(() => document.activeElement?.tagName)).toBe('TEXTAREA');
		expect(routes.filter((r) => r === 'POST v1/auth/register')).toHaveLength(1);
		expect(await page.getByText('Terms of use').count()).toBe(0);

		await page.reload();
		await signedIn(email).waitFor();

		const token = await page.evaluate(() => localStorage.getItem('test.secret.session'));
		expect((await server.call('v1/me', undefined, token!)).status).toBe(200);
		await page.getByRole('button', { name: 'Settings' }).click();
		await page.getByRole('button', { name: 'Sign out' }).click();
		await signInScreen().waitFor();
		// The server forgot the session too, not only the page.
		await expect.poll(async () => (await server.call('v1/me', undefined, token!)).status).toBe(401);
		await page.reload();
		await signInScreen().waitFor();
		const sessionReads = (await shellCalls('secret_get')).filter((a) => a.account === 'session');
		expect(sessionReads).toEqual([{ account: 'session' }]);
	});

	it('shows the server’s texts for a wrong password and closed sign-ups, in either language', async () => {
		const email = await registered();
		await signInScreen().waitFor();
		await signInAs(email, 'wrong password');
		await page.getByText('Wrong email or password.').waitFor();

		await page.getByRole('combobox').selectOption('is');
		await page.getByText('Skráðu þig inn', { exact: true }).waitFor();
		expect(await page.getByPlaceholder('Netfang').count()).toBe(1);
		expect(await page.getByPlaceholder('Lykilorð').count()).toBe(1);
		expect(await page.getByRole('option').allTextContents()).toEqual(['English', 'Íslenska']);
		await page.getByRole('button', { name: 'Skrá inn', exact: true }).click();
		await page.getByText('Rangt netfang eða lykilorð.').waitFor();

		server.configure({ registrationOpen: false });
		await page.getByText('Nýr notandi? Búðu til aðgang').click();
		await page.getByPlaceholder('Netfang').fill(newEmail());
		await page.getByRole('checkbox').check();
		await page.getByRole('button', { name: 'Nýskrá', exact: true }).click();
		await page
			.getByText(
				'Nýskráning er lokuð eins og er. Biddu um boð, eða skráðu þig inn ef þú ert með aðgang.',
			)
			.waitFor();
	});
});

describe('the terms gate', () => {
	const terms = (version: string) => ({
		terms: {
			version,
			en: { title: `Terms ${version}`, sections: [['Use', ['Be kind to the bots.']]] },
			is: { title: `Skilmálar ${version}`, sections: [['Notkun', ['Verið góð við bottana.']]] },
		},
	});

	it('blocks a user with pending terms until they accept, and a 401 returns to sign-in', async () => {
		const email = await registered();
		server.configure(terms('v2'));
		await signInScreen().waitFor();
		await signInAs(email);

		await page.getByRole('heading', { name: 'Terms v2' }).waitFor();
		await page.getByText('Be kind to the bots.').waitFor();
		await page.getByRole('button', { name: 'I accept' }).click();
		await page.getByRole('heading', { name: 'Terms v2' }).waitFor({ state: 'detached' });
		await signedIn(email).waitFor();
		expect(routes).toContain('POST v1/terms/accept');

		// New terms in force: the gate returns at the next start. With the session gone on the
		// server, accepting answers 401 and the page falls back to the sign-in screen.
		server.configure(terms('v3'));
		await page.reload();
		await page.getByRole('heading', { name: 'Terms v3' }).waitFor();
		server.sql('DELETE FROM sessions');
		await page.getByRole('button', { name: 'I accept' }).click();
		await signInScreen().waitFor();
	});

	it('stands above the settings drawer that brought new terms, and keeps Tab inside', async () => {
		const email = await registered();
		await signInScreen().waitFor();
		await signInAs(email);
		await signedIn(email).waitFor();
		// The drawer reloads the account as it opens: that is when the new terms arrive.
		server.configure(terms('v4'));
		await page.getByRole('button', { name: 'Settings' }).click();
		await page.getByRole('heading', { name: 'Terms v4' }).waitFor();
		await page.getByRole('button', { name: 'I accept' }).waitFor({ state: 'visible' });
		await expect.poll(() => page.getByRole('button', { name: 'I accept' }).isEnabled()).toBe(true);

		const inGate = () =>
			page.evaluate(() => {
				const gate = document.querySelector('[aria-labelledby="terms-title"]')!;
				const box = gate.querySelector('button')!.getBoundingClientRect();
				const top = document.elementFromPoint(box.x + box.width / 2, box.y + box.height / 2);
				return [gate.contains(top), gate.contains(document.activeElement)];
			});
		const focused: string[] = [];
		for (let i = 0; i < 5; i++) {
			await page.keyboard.press(i === 4 ? 'Shift+Tab' : 'Tab');
			expect(await inGate()).toEqual([true, true]);
			focused.push(await page.evaluate(() => document.activeElement!.textContent!.trim()));
		}
		expect(focused).toEqual(['Sign out', 'I accept', 'Sign out', 'I accept', 'Sign out']);
		// Escape closes nothing behind it, and the drawer's tabs take no click.
		await page.keyboard.press('Escape');
		expect(
			await page.getByRole('tab', { name: 'Memory' }).evaluate((tab) => !!tab.closest('[inert]')),
		).toBe(true);

		await page.getByRole('button', { name: 'I accept' }).click();
		await page.getByRole('heading', { name: 'Terms v4' }).waitFor({ state: 'detached' });
		await page.getByRole('tab', { name: 'Memory' }).click();
		expect(await page.locator('[inert]').count()).toBe(0);
	});
});
