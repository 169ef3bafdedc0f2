// The production build in Debian's chromium: it mounts, draws the theme with its own typeface and
// forwards the page's errors, under the program's content security policy and with the fake
// shell injected as the window shell would inject its own.
import { readdir, readFile } from 'node:fs/promises';
import path from 'node:path';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import { FakeShell } from '../fake-shell';
import { launchBrowser, pageDir, servePage, type Browser, type PageHost } from './harness';

let host: PageHost;
let origin: string;
let browser: Browser;
let page: Page;
let requests: string[];
let problems: string[];

beforeAll(async () => {
	host = await servePage();
	origin = host.origin;
	browser = await launchBrowser();
	await browser.context.addInitScript({
		content:
			`window.__TOLVY__ = new (${FakeShell.toString()})();` +
			// No product server here: the shell's HTTP component answers every request as a route
			// the server lacks, so the sign-in screen shows without Google.
			`window.__TOLVY__.answer('plugin:http|fetch', 1)` +
			`.answer('plugin:http|fetch_send', { status: 404, headers: [] })` +
			`.answer('plugin:http|fetch_read_body', btoa('{"message":"Route not found"}'));` +
			`window.__violations = [];` +
			`document.addEventListener('securitypolicyviolation', (e) =>` +
			` window.__violations.push(e.violatedDirective + ' ' + e.blockedURI));`,
	});
});

afterAll(async () => {
	await browser?.close();
	await host?.close();
});

beforeEach(async () => {
	page = await browser.context.newPage();
	requests = [];
	problems = [];
	page.on('request', (r) => requests.push(r.url()));
	page.on('pageerror', (e) => problems.push(`pageerror: ${e.message}`));
	page.on('console', (m) => {
		if (m.type() === 'error') problems.push(`console: ${m.text()}`);
	});
	await page.goto(`${origin}/index.html`);
	await page.locator('#app h1').waitFor();
});

function logged(): Promise<string[]> {
	return page.evaluate(() =>
		(window.__TOLVY__ as unknown as FakeShell).argsOf('log_ui').map((args) => String(args.message)),
	);
}

describe('the production build', () => {
	it('is one fixed page, one module script, one style sheet and the seven font subsets', async () => {
		const files = (await readdir(pageDir, { recursive: true })).map((f) =>
			f.split(path.sep).join('/'),
		);
		const assets = files.filter((f) => f.startsWith('assets/'));
		expect(files).toContain('index.html');
		expect(assets.filter((f) => f.endsWith('.js'))).toHaveLength(1);
		expect(assets.filter((f) => f.endsWith('.css'))).toHaveLength(1);
		expect(assets.filter((f) => f.endsWith('.woff2'))).toHaveLength(7);

		const html = await readFile(path.join(pageDir, 'index.html'), 'utf8');
		expect(html).toMatch(/<html lang="en">/);
		expect(html).toMatch(/<meta charset="UTF-8"/);
		expect(html).toMatch(/<title>Tolvy<\/title>/);
		expect(html).toMatch(/<script type="module" crossorigin src="\/assets\/[^"]+\.js"><\/script>/);
		expect(html).toMatch(/<link rel="stylesheet" crossorigin href="\/assets\/[^"]+\.css">/);
		expect(html.match(/<body>([\s\S]*)<\/body>/)?.[1]?.trim()).toBe('<div id="app"></div>');
	});

	it('mounts into #app and draws the dark theme in Inter Variable from its own files', async () => {
		const seen = await page.evaluate(async () => {
			await document.fonts.ready;
			const root = getComputedStyle(document.documentElement);
			const body = getComputedStyle(document.body);
			return {
				bodyChildren: [...document.body.children].map((e) => e.id),
				title: document.querySelector('#app h1')?.textContent,
				background: root.backgroundColor,
				color: body.color,
				font: body.fontFamily,
				fontSize: body.fontSize,
				scheme: root.colorScheme,
				accent: root.getPropertyValue('--accent').trim(),
				interLoaded: [...document.fonts].some(
					(f) => f.family.replace(/"/g, '') === 'Inter Variable' && f.status === 'loaded',
				),
				violations: (window as unknown as { __violations: string[] }).__violations,
			};
		});
		expect(seen).toEqual({
			bodyChildren: ['app'],
			title: 'Tolvy',
			background: 'rgb(15, 14, 22)',
			color: 'rgb(247, 244, 255)',
			font: expect.stringMatching(/^"Inter Variable", Inter, /),
			fontSize: '14px',
			scheme: 'dark',
			accent: '#8965ff',
			interLoaded: true,
			violations: [],
		});
		expect(requests.every((url) => url.startsWith(origin + '/'))).toBe(true);
		expect(
			requests.some((url) => /\/assets\/inter-latin-wght-normal-[^/]+\.woff2$/.test(url)),
		).toBe(true);
		expect(problems).toEqual([]);
		expect(await logged()).toEqual([]);
		if (process.env.TOLVY_SCREENSHOT) await page.screenshot({ path: process.env.TOLVY_SCREENSHOT });
	});

	it('forwards each kind of page error to log_ui exactly once', async () => {
		await page.evaluate(() => {
			setTimeout(() => {
				throw new Error('boom');
			});
			void Promise.reject(new Error('late'));
			console.error('Tolvy server unreachable:', { status: 0 });
		});
		await expect.poll(logged).toHaveLength(3);
		await page.waitForTimeout(200);
		const lines = await logged();
		expect(lines).toHaveLength(3);
		expect(lines).toContain('console.error: Tolvy server unreachable: [object Object]');
		expect(lines.filter((l) => /^error: Uncaught Error: boom @ .*:\d+:\d+$/.test(l))).toHaveLength(
			1,
		);
		expect(lines.filter((l) => /^unhandled: Error: late\n\s+at /.test(l))).toHaveLength(1);
	});
});
