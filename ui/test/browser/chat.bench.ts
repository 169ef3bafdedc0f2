// A long chat in the built page: 2,000 lines with 50 pictures. Measures the time from a click on
// the bot to its chat drawn (target under 300 ms), and the frames while the chat scrolls (target
// under 16 ms a frame).
// Run: npx vitest bench --run --config vitest.browser.config.ts test/browser/chat.bench.ts
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, bench, describe } from 'vitest';
import { launchBrowser, servePage, type Browser, type PageHost } from './harness';
import { startProductServer, type ProductServer } from './product-server';
import { connectToServer } from './server-page';

const LINES = 2_000;
const PICTURES = 50;

let server: ProductServer;
let host: PageHost;
let browser: Browser;
let page: Page;
const opened: number[] = [];
const frames: number[] = [];
const quantile = (values: number[], q: number) =>
	[...values].sort((a, b) => a - b)[Math.min(values.length - 1, Math.floor(values.length * q))]!;

// Runs in the page before its scripts: every chat but the main bot's is the long one.
function longChat(count: number, pictures: number) {
	const canvas = document.createElement('canvas');
	canvas.width = 240;
	canvas.height = 180;
	const context = canvas.getContext('2d')!;
	context.fillStyle = '#3a6';
	context.fillRect(0, 0, 240, 180);
	const thumb = canvas.toDataURL('image/jpeg', 0.7);
	const every = Math.floor(count / pictures);
	const lines = Array.from({ length: count }, (_, i) => {
		const role = i % 3 === 0 ? 'user' : i % 3 === 1 ? 'assistant' : 'info';
		return {
			id: `line-${i}`,
			role,
			ts: 1_700_000_000_000 + i * 1000,
			text:
				role === 'assistant'
					? `Here is **point ${i}**:\n\n- first item\n- second with \`code\`\n\n| a | b |\n|---|---|\n| ${i} | [link](https://example.com/${i}) |`
					: role === 'info'
						? `🔎 Searching memory: item ${i}`
						: `Question number ${i}, asked with a little more text to wrap the bubble.`,
			...(role === 'user' && i % every === 0 ? { images: [thumb] } : {}),
		};
	});
	const file = JSON.stringify({ lines, history: [] });
	const shell = window.__TOLVY__ as any;
	shell.answer('chat_load', ({ id }: { id: string }) =>
		id === localStorage.getItem('mainBot') ? null : file,
	);
}

beforeAll(async () => {
	[server, host, browser] = await Promise.all([startProductServer(), servePage(), launchBrowser()]);
	await connectToServer(
		browser,
		server,
		() => {},
		undefined,
		`(${longChat.toString()})(${LINES}, ${PICTURES});`,
	);
	const made = await server.call('v1/auth/register', {
		email: 'bench@example.com',
		password: 'long enough',
		acceptTerms: true,
	});
	page = await browser.context.newPage();
	await page.goto(`${host.origin}/index.html`);
	await page.evaluate((token) => {
		localStorage.setItem('test.secret.session', token);
		localStorage.setItem('guideSeen', '1');
	}, made.body.token);
	await page.reload();
	// Selecting stores the team, and with it which bot is the main one (its chat stays empty).
	await page.locator('nav [data-bot]').first().click();
	await page.reload();
	await page.locator('.scroller .column > .welcome').waitFor();
}, 60_000);

afterAll(async () => {
	if (opened.length && frames.length) {
		process.stderr.write(
			`open: median ${quantile(opened, 0.5).toFixed(0)} ms, worst ${Math.max(...opened).toFixed(0)} ms; ` +
				`scroll frames: median ${quantile(frames, 0.5).toFixed(1)} ms, 95th ${quantile(frames, 0.95).toFixed(1)} ms, worst ${Math.max(...frames).toFixed(1)} ms\n`,
		);
	}
	await browser?.close();
	await host?.close();
	await server?.stop();
});

// Click the bot, wait until all its lines are in the page and a frame has been drawn.
async function openLongChat(): Promise<number> {
	await page.locator('nav [data-bot]').first().click();
	await page.locator('.scroller .column > .welcome').waitFor();
	return page.evaluate(async (count) => {
		const start = performance.now();
		(document.querySelectorAll('nav [data-bot]')[1] as HTMLElement).click();
		const newest = `point ${count - 1}`;
		const drawn = () =>
			[...document.querySelectorAll('.scroller .md strong')].some(
				(el) => el.textContent === newest,
			);
		while (!drawn()) {
			await new Promise((resolve) => setTimeout(resolve, 0));
		}
		await new Promise((resolve) => requestAnimationFrame(() => setTimeout(resolve, 0)));
		return performance.now() - start;
	}, LINES);
}

// Frame intervals while the chat scrolls up from its newest line, 400 px a frame, for 150 frames:
// older lines join in as it goes.
async function scrollFrames(): Promise<number[]> {
	return page.evaluate(async () => {
		const scroller = document.querySelector('.scroller') as HTMLElement;
		scroller.scrollTop = scroller.scrollHeight;
		await new Promise((resolve) => requestAnimationFrame(resolve));
		const frames: number[] = [];
		let last = performance.now();
		for (let i = 1; i <= 150; i++) {
			scroller.scrollTop -= 400;
			await new Promise((resolve) => requestAnimationFrame(resolve));
			const now = performance.now();
			frames.push(now - last);
			last = now;
		}
		return frames;
	});
}

describe(`a chat of ${LINES} lines with ${PICTURES} pictures`, () => {
	bench(
		'open it',
		async () => {
			try {
				opened.push(await openLongChat());
			} catch (error) {
				process.stderr.write(`open failed: ${error}\n`);
				throw error;
			}
		},
		{ iterations: 8, time: 0, warmupIterations: 1 },
	);
	bench(
		'scroll it',
		async () => {
			frames.push(...(await scrollFrames()));
		},
		{
			iterations: 3,
			time: 0,
			warmupIterations: 0,
		},
	);
});
