// The settings drawer and the library in chromium against a real tolvy-server: a signed-in user
// goes through the tabs, searches the library and adds a bot, in English and in Icelandic.
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { FakeShell } from '../fake-shell';
import { launchBrowser, servePage, type Browser, type PageHost } from './harness';
import { connectToServer } from './server-page';
import { startProductServer, type ProductServer } from './product-server';

let server: ProductServer;
let host: PageHost;
let browser: Browser;
let page: Page;
let errors: string[];
let users = 0;

beforeAll(async () => {
	[server, host, browser] = await Promise.all([startProductServer(), servePage(), launchBrowser()]);
	await connectToServer(browser, server, () => {});
}, 60_000);

afterAll(async () => {
	await browser?.close();
	await host?.close();
	await server?.stop();
});

/** A fresh user, signed in on a fresh page in the given language. */
async function signedIn(lang: 'en' | 'is'): Promise<string> {
	const email = `drawer${++users}-${Date.now()}@example.com`;
	const made = await server.call('v1/auth/register', {
		email,
		password: 'long enough',
		acceptTerms: true,
	});
	expect(made.status).toBe(200);
	await page.goto(`${host.origin}/index.html`);
	await page.evaluate(
		([token, language]) => {
			localStorage.clear();
			localStorage.setItem('guideSeen', '1');
			localStorage.setItem('lang', language!);
			localStorage.setItem('test.secret.session', token!);
		},
		[made.body.token as string, lang],
	);
	await page.reload();
	await page.getByText(email, { exact: true }).waitFor();
	return email;
}

beforeEach(async () => {
	errors = [];
	server.configure({
		bots: [
			{
				id: 'digest',
				name: 'Digest',
				symbol: 'news',
				color: '#0a84ff',
				persona: 'I write the morning digest.',
				voice: 'female',
				schedule: {
					enabled: true,
					time: '07:30',
					weekdays: [1, 2, 3, 4, 5],
					task: 'Digest',
					speak: false,
				},
			},
		],
	});
	page = await browser.context.newPage();
	page.on('pageerror', (error) => errors.push(error.message));
	return async () => {
		await page.close();
		expect(errors).toEqual([]);
	};
});

const shellCalls = (cmd: string) =>
	page.evaluate((name) => (window.__TOLVY__ as unknown as FakeShell).argsOf(name), cmd);
const tab = (name: string) => page.getByRole('tab', { name, exact: true });
const sheet = () => page.getByRole('dialog');
const tabNames = async () =>
	(await page.getByRole('tab').allTextContents()).map((name) => name.trim());

describe('the settings drawer', () => {
	it("goes through a user's tabs, writing each change at once", async () => {
		await signedIn('en');
		await page.getByRole('button', { name: 'Settings' }).click();
		expect(await tabNames()).toEqual([
			'Account',
			'Bots',
			'Connections',
			'Voice',
			'Memory',
			'Control',
			'Help',
		]);

		await tab('Bots').click();
		await sheet().getByRole('button', { name: 'Digest' }).click();
		await page.getByText('This bot comes from the admin and is the same for every user.').waitFor();
		await sheet()
			.getByRole('checkbox', { name: /Run its schedule on this computer/ })
			.check();
		expect(await page.evaluate(() => localStorage.getItem('adminSchedules'))).toBe(
			'{"digest":"Digest"}',
		);

		await tab('Memory').click();
		await sheet().getByRole('slider').fill('15');
		await page.getByText('Screenshot every 15 sec').waitFor();
		const area = sheet().getByRole('textbox');
		expect((await area.inputValue()).split('\n')).toContain('KeePassXC');
		await area.fill('Vault\n\n  Safe  ');
		await area.blur();
		expect(await shellCalls('recorder_set')).toContainEqual({ excluded: ['Vault', 'Safe'] });
		expect(await page.evaluate(() => localStorage.getItem('pref.interval'))).toBe('15');

		await tab('Control').click();
		await page.getByText('Accessibility (mouse and keyboard)').waitFor();
		await sheet().getByRole('checkbox', { name: 'Open Tolvy at login' }).check();
		expect((await shellCalls('plugin:autostart|enable')).length).toBe(1);

		await tab('Help').click();
		await page.getByRole('button', { name: 'New ticket' }).waitFor();

		// Escape closes the drawer; what was set stays.
		await page.keyboard.press('Escape');
		expect(await page.getByRole('tab').count()).toBe(0);
		await page.reload();
		await page.getByRole('button', { name: 'Settings' }).click();
		await tab('Memory').click();
		await page.getByText('Screenshot every 15 sec').waitFor();
	});

	it('searches the library and adds a ready-made bot, in Icelandic', async () => {
		await signedIn('is');
		await page.getByRole('button', { name: 'Safn: bottar og tengingar' }).click();
		const search = page.getByPlaceholder('Leita að bottum og tengingum');
		await search.fill('drive');
		await page.getByText('Admin þarf að setja upp').waitFor();
		await search.fill('slides');
		expect(await page.getByText('Admin þarf að setja upp').count()).toBe(0);

		await search.fill('');
		const card = page.locator('[data-card="ready:0"]');
		const name = (await card.locator('strong').textContent())!;
		await search.fill(name.slice(0, 4).toUpperCase());
		await card.getByRole('button', { name: 'Bæta við' }).click();
		await card.getByText('Bætt við').waitFor();
		await page.getByRole('button', { name: 'Loka safninu' }).click();
		// The copy is the current bot, and it is kept.
		await page.reload();
		const bots = await page.evaluate(() => JSON.parse(localStorage.getItem('bots') ?? '[]'));
		expect(bots.map((bot: { name: string }) => bot.name)).toContain(name);

		await page.getByRole('button', { name: 'Stillingar' }).click();
		expect(await tabNames()).toEqual([
			'Aðgangur',
			'Bottar',
			'Tengingar',
			'Rödd',
			'Minni',
			'Stjórn',
			'Hjálp',
		]);
		await tab('Tengingar').click();
		await page
			.getByText('Google hefur ekki verið sett upp á þjóninum enn (Admin → Lyklar).')
			.waitFor();
		await tab('Rödd').click();
		await page.getByText('Tala / hætta að tala').waitFor();
	});
});
