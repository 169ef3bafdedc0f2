// The main window in chromium against a real tolvy-server: the team, a chat with the scripted
// model, attachments, stopping a turn, the out-of-credit banner and the help overlay.
import { crc32, deflateSync } from 'node:zlib';
import type { Page } from 'playwright-core';
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import type { FakeShell } from '../fake-shell';
import { launchBrowser, servePage, type Browser, type PageHost } from './harness';
import { startModelProvider, type ModelProvider } from './model-provider';
import { startProductServer, type ProductServer } from './product-server';
import { connectToServer } from './server-page';

let server: ProductServer;
let host: PageHost;
let browser: Browser;
let page: Page;
let users = 0;

let model: ModelProvider;

beforeAll(async () => {
	model = await startModelProvider();
	[server, host, browser] = await Promise.all([
		startProductServer({
			TOLVY_SERVER_MODEL_API_URL: model.origin,
			TOLVY_SERVER_MODEL_API_KEY: 'test-key',
		}),
		servePage(),
		launchBrowser(),
	]);
	await connectToServer(browser, server, () => {});
}, 60_000);

afterAll(async () => {
	await browser?.close();
	await host?.close();
	await server?.stop();
	await model?.close();
});

// A signed-in user with `credits`; the page starts with its session stored.
async function signedIn(options: { credits?: number; lang?: string; guideSeen?: boolean } = {}) {
	const email = `chat${++users}-${Date.now()}@example.com`;
	const made = await server.call('v1/auth/register', {
		email,
		password: 'long enough',
		acceptTerms: true,
	});
	server.sql(`UPDATE users SET credits = ${options.credits ?? 500} WHERE email = '${email}'`);
	await page.evaluate(
		({ token, lang, seen }) => {
			localStorage.clear();
			localStorage.setItem('test.secret.session', token);
			if (lang) localStorage.setItem('lang', lang);
			if (seen) localStorage.setItem('guideSeen', '1');
		},
		{ token: made.body.token, lang: options.lang, seen: options.guideSeen ?? true },
	);
	await page.reload();
	await page.getByText(email, { exact: true }).waitFor();
	return email;
}

const shellCalls = (cmd: string) =>
	page.evaluate((name) => (window.__TOLVY__ as unknown as FakeShell).argsOf(name), cmd);
const box = () => page.locator('textarea');

beforeEach(async () => {
	model.requests = [];
	model.reply = async () => 'Hello.';
	page = await browser.context.newPage();
	const errors: string[] = [];
	page.on('pageerror', (error) => errors.push(error.message));
	await page.goto(`${host.origin}/index.html`);
	return async () => {
		await page.close();
		expect(errors).toEqual([]);
	};
});

// A 4 × 2 PNG whose right half is transparent.
function transparentPng(): Buffer {
	const chunk = (type: string, data: Buffer) => {
		const length = Buffer.alloc(4);
		length.writeUInt32BE(data.length);
		const body = Buffer.concat([Buffer.from(type), data]);
		const crc = Buffer.alloc(4);
		crc.writeUInt32BE(crc32(body));
		return Buffer.concat([length, body, crc]);
	};
	const header = Buffer.alloc(13);
	header.writeUInt32BE(4, 0);
	header.writeUInt32BE(2, 4);
	header.set([8, 6, 0, 0, 0], 8);
	const row = [0, 255, 0, 0, 255, 255, 0, 0, 255, 0, 0, 0, 0, 0, 0, 0, 0];
	return Buffer.concat([
		Buffer.from([137, 80, 78, 71, 13, 10, 26, 10]),
		chunk('IHDR', header),
		chunk('IDAT', deflateSync(Buffer.from([...row, ...row]))),
		chunk('IEND', Buffer.alloc(0)),
	]);
}

describe('the main window', () => {
	it('sends with Enter, shows the sanitised Markdown answer and opens its links outside', async () => {
		await signedIn();
		await page.getByRole('heading', { name: "Hi, I'm Assistant" }).waitFor();
		model.reply = async () =>
			'**Done.** See [the site](https://example.com/a) or [this](javascript:alert(1)).\n<img src=x onerror="window.__hacked=1"><script>window.__hacked=2</script>';
		await box().fill('First line');
		await box().press('Shift+Enter');
		await box().pressSequentially('second');
		expect(await box().inputValue()).toBe('First line\nsecond');
		await box().press('Enter');

		await page.locator('.md strong', { hasText: 'Done.' }).waitFor();
		expect(await box().inputValue()).toBe('');
		await page.locator('.user .bubble', { hasText: 'second' }).waitFor();
		const sent = model.requests[0].messages.at(-1).content.at(-1).text as string;
		expect(sent).toMatch(/First line\nsecond$/);
		expect(await page.evaluate(() => (window as any).__hacked)).toBeUndefined();
		expect(await page.locator('.md a[href]').count()).toBe(1);

		await page.getByRole('link', { name: 'the site' }).click();
		expect(await shellCalls('plugin:opener|open_url')).toEqual([{ url: 'https://example.com/a' }]);
		expect(new URL(page.url()).pathname).toBe('/index.html');
	});

	it('sets code, tables and quotes apart from prose, and asks before erasing the chat', async () => {
		await signedIn();
		model.reply = async () =>
			'Run `ls -l`:\n\n```\nls -l /tmp\n```\n\n| a | b |\n|---|---|\n| 1 | 2 |\n\n> quoted';
		await box().fill('How?');
		await box().press('Enter');
		await page.locator('.md pre').waitFor();
		const looks = await page.evaluate(() => {
			const style = (selector: string) => getComputedStyle(document.querySelector(selector)!);
			const bubble = style('.md').backgroundColor;
			return {
				inline: style('.md p code').backgroundColor !== bubble,
				block: style('.md pre').backgroundColor !== bubble && style('.md pre').borderTopWidth,
				cell: style('.md td').borderTopWidth,
				quote: style('.md blockquote').borderLeftWidth,
			};
		});
		expect(looks).toEqual({ inline: true, block: '1px', cell: '1px', quote: '3px' });

		// A new conversation erases the chat only once confirmed.
		const fresh = page.getByRole('button', { name: /Start a new conversation/ });
		await fresh.click();
		await page.getByRole('button', { name: 'Cancel' }).click();
		expect(await page.locator('.md pre').count()).toBe(1);
		await fresh.click();
		await page.getByRole('button', { name: 'Start over' }).click();
		await page.locator('.md pre').waitFor({ state: 'detached' });
	});

	it('picks a bot, attaches an image and a PDF, and sends them as content blocks', async () => {
		await signedIn();
		const rows = page.locator('nav [data-bot]');
		expect(await rows.count()).toBeGreaterThan(1);
		const other = rows.nth(1);
		const name = (await other.locator('.name').textContent())!.trim();
		await other.click();
		await page.getByRole('heading', { name: `Hi, I'm ${name}` }).waitFor();
		await page.locator('header strong', { hasText: name }).waitFor();

		await page.locator('input[type=file]').setInputFiles([
			{ name: 'dot.png', mimeType: 'image/png', buffer: transparentPng() },
			{ name: 'report.pdf', mimeType: 'application/pdf', buffer: Buffer.from('%PDF-1.4\n%%EOF') },
			{ name: 'archive.zip', mimeType: 'application/zip', buffer: Buffer.from('PK') },
		]);
		await page.getByText("Can't attach archive.zip. Images, PDFs and text files work.").waitFor();
		expect(await page.locator('.chip').count()).toBe(2);
		await page.locator('button.send').click();

		await page.locator('.md', { hasText: 'Hello.' }).waitFor();
		const blocks = model.requests[0].messages.at(-1).content as any[];
		const image = blocks.find((b) => b.type === 'image');
		expect(image.source.media_type).toBe('image/jpeg');
		expect(Buffer.from(image.source.data, 'base64').subarray(0, 2)).toEqual(
			Buffer.from([0xff, 0xd8]),
		);
		// Transparent parts reach the model white.
		const [width, right] = await page.evaluate(async (data) => {
			const picture = new Image();
			picture.src = `data:image/jpeg;base64,${data}`;
			await picture.decode();
			const canvas = document.createElement('canvas');
			canvas.width = picture.width;
			canvas.height = picture.height;
			const context = canvas.getContext('2d')!;
			context.drawImage(picture, 0, 0);
			return [picture.width, [...context.getImageData(3, 1, 1, 1).data]] as const;
		}, image.source.data);
		expect(width).toBe(4);
		expect(Math.min(...right.slice(0, 3))).toBeGreaterThan(230);
		const pdf = blocks.find((b) => b.type === 'document');
		expect([pdf.title, Buffer.from(pdf.source.data, 'base64').toString()]).toEqual([
			'report.pdf',
			'%PDF-1.4\n%%EOF',
		]);
		expect(blocks.at(-1).text).toMatch(/Take a look at this\.$/);
		// The user line shows the preview and the file's name, no empty text bubble.
		await page.locator('.user img').waitFor();
		await page.locator('.user .file', { hasText: 'report.pdf' }).waitFor();
		expect(await page.locator('.user .bubble').count()).toBe(0);
		expect(await page.locator('.chip').count()).toBe(0);
	});

	it('attaches dropped and pasted files; the drop zone goes 200 ms after the drag', async () => {
		await signedIn();
		const zone = page.getByText('Drop images or files to attach');
		await page.evaluate(() => {
			const files = new DataTransfer();
			files.items.add(new File(['a,b\n1,2'], 'table.csv', { type: 'text/csv' }));
			files.items.add(new File(['PK'], 'bundle.zip', { type: 'application/zip' }));
			const chat = document.querySelector('section.chat')!;
			chat.dispatchEvent(
				new DragEvent('dragover', { bubbles: true, cancelable: true, dataTransfer: files }),
			);
			(window as any).__drop = () =>
				chat.dispatchEvent(
					new DragEvent('drop', { bubbles: true, cancelable: true, dataTransfer: files }),
				);
		});
		await zone.waitFor();
		await zone.waitFor({ state: 'detached' });
		await page.evaluate(() => (window as any).__drop());
		await page.getByText("Can't attach bundle.zip. Images, PDFs and text files work.").waitFor();

		await box().focus();
		await page.evaluate(() => {
			const files = new DataTransfer();
			files.items.add(new File(['# Notes'], 'Notes.MD'));
			document
				.querySelector('textarea')!
				.dispatchEvent(
					new ClipboardEvent('paste', { bubbles: true, cancelable: true, clipboardData: files }),
				);
		});
		await page.locator('.chip', { hasText: 'Notes.MD' }).waitFor();
		expect(await page.locator('.chip').allTextContents()).toEqual([
			expect.stringContaining('table.csv'),
			expect.stringContaining('Notes.MD'),
		]);
		expect(await box().inputValue()).toBe('');
		await box().press('Enter');
		await page.locator('.md', { hasText: 'Hello.' }).waitFor();
		const blocks = model.requests[0].messages.at(-1).content as any[];
		expect(blocks.slice(0, 2)).toEqual([
			{ type: 'text', text: 'Attached file “table.csv”:\na,b\n1,2' },
			{ type: 'text', text: 'Attached file “Notes.MD”:\n# Notes' },
		]);
	});

	it('stops a running turn, on the server too; typing meanwhile turns stop into send', async () => {
		const email = await signedIn();
		let release = () => {};
		model.reply = () => new Promise((resolve) => (release = () => resolve('Too late.')));
		await box().fill('Take your time');
		await box().press('Enter');
		await page.locator('.typing').waitFor();
		await box().fill('more');
		expect(await page.locator('button.stop').count()).toBe(0);
		await box().fill(' ');
		await page.locator('button.stop').click();
		await page.locator('.info', { hasText: 'Stopped.' }).waitFor();
		await page.locator('.typing').waitFor({ state: 'detached' });
		release();
		await page.waitForTimeout(500);
		expect(await page.getByText('Too late.').count()).toBe(0);
		// The server ended the provider's request when the turn stopped: the answer that came
		// later was never taken, and nothing was paid for it.
		const credits = server.sql(`SELECT credits FROM users WHERE email = '${email}'`).trim();
		expect(credits).toBe('500');
	});

	it('shows the out-of-credit banner, the credit line in red, and the failed turn', async () => {
		await signedIn({ credits: 0 });
		await page.getByText("You're out of credit.").waitFor();
		const credit = page.locator('.credit');
		expect(await credit.textContent()).toContain('0 credits');
		expect(await credit.evaluate((el) => getComputedStyle(el).color)).toBe('rgb(255, 69, 58)');
		await box().fill('Hello?');
		await box().press('Enter');
		await page.locator('.info').first().waitFor();
		expect(model.requests).toHaveLength(0);
		await page.locator('.typing').waitFor({ state: 'detached' });
	});

	it('sends a failed turn to support once, and shows the running version and the update card', async () => {
		await page.addInitScript(() => {
			const shell = window.__TOLVY__ as unknown as FakeShell;
			shell.answer('plugin:app|version', '1.2.3');
			shell.answer('plugin:updater|check', { version: '1.3.0', notes: '' });
		});
		await page.reload();
		const email = await signedIn({ credits: 0 });
		await page.getByText('Tolvy 1.2.3', { exact: true }).waitFor();
		// The update card sits in the sidebar above the account box.
		await page
			.locator('.sidebar [role=status]', { hasText: 'Version 1.3.0 is available' })
			.waitFor();
		await box().fill('Hello?');
		await box().press('Enter');
		const send = page.getByRole('button', { name: 'Send to support' });
		await send.click();
		await page.getByRole('button', { name: 'Sent to support' }).waitFor();
		expect(await page.getByRole('button', { name: 'Sent to support' }).isDisabled()).toBe(true);
		const stored = server.sql(
			`SELECT subject FROM tickets JOIN users ON users.id = user_id WHERE email = '${email}'`,
		);
		expect(stored.trim()).toMatch(/^Error in Tolvy/);
	});

	it('opens a long chat at its newest line, brings older lines in upward, and scrolls down on a new line', async () => {
		await page.addInitScript(() => {
			const lines = Array.from({ length: 400 }, (_, i) => ({
				id: `old-${i}`,
				role: i % 2 ? 'assistant' : 'user',
				text: `Line ${i}`,
				ts: 1_700_000_000_000 + i,
			}));
			(window.__TOLVY__ as any).answer('chat_load', () => JSON.stringify({ lines, history: [] }));
		});
		await signedIn();
		const scroller = page.locator('.scroller');
		const atBottom = () =>
			scroller.evaluate((el) => el.scrollHeight - el.scrollTop - el.clientHeight < 40);
		await page.getByText('Line 399', { exact: true }).waitFor();
		await expect.poll(atBottom).toBe(true);
		expect(await page.getByText('Line 0', { exact: true }).count()).toBe(0);

		// Scrolling to the top brings every older line in, in order, and keeps the view in place.
		for (
			let i = 0;
			i < 10 && (await page.getByText('Line 0', { exact: true }).count()) === 0;
			i++
		) {
			await scroller.evaluate((el) => (el.scrollTop = 0));
			await page.waitForTimeout(150);
		}
		const texts = await page.locator('.scroller .bubble').allTextContents();
		expect(texts.map((t) => t.trim())).toEqual([...Array(400)].map((_, i) => `Line ${i}`));

		await scroller.evaluate((el) => (el.scrollTop = 0));
		await box().fill('Back to the bottom');
		await box().press('Enter');
		await page.locator('.md', { hasText: 'Hello.' }).waitFor();
		await expect.poll(atBottom).toBe(true);
	});

	it('opens the help overlay by itself only the first time, and the help button brings it back', async () => {
		await signedIn({ guideSeen: false, lang: 'is' });
		const title = page.getByRole('heading', { name: 'Svona virkar Tolvy' });
		await title.waitFor();
		await page.keyboard.press('Escape');
		await title.waitFor({ state: 'detached' });
		expect(await page.evaluate(() => localStorage.getItem('guideSeen'))).toBe('1');
		await page.getByRole('heading', { name: 'Hæ, ég er Aðstoð' }).waitFor();
		expect(await box().getAttribute('placeholder')).toBe('Skrifaðu til Aðstoð…');

		await page.reload();
		await page.getByRole('heading', { name: 'Hæ, ég er Aðstoð' }).waitFor();
		expect(await title.count()).toBe(0);
		await page.getByTitle('Svona virkar Tolvy: allir takkar og eiginleikar útskýrðir').click();
		await title.waitFor();
		await page.getByRole('button', { name: 'Skil — byrjum' }).click();
		await title.waitFor({ state: 'detached' });
	});
});

describe('the other windows', () => {
	it('draw the banner and the pointer and start nothing', async () => {
		const text = 'Tolvy stjórnar tölvunni 🖱 日本';
		const encoded = [...new TextEncoder().encode(text)]
			.map((b) => `%${b.toString(16).padStart(2, '0')}`)
			.join('');
		await page.goto(`${host.origin}/index.html#overlay=${encoded}`);
		await page.reload();
		await page.getByText(text, { exact: true }).waitFor();
		await page.goto(`${host.origin}/index.html#pointer`);
		await page.reload();
		await page.locator('.pointer svg').waitFor();
		const calls = await page.evaluate(() =>
			(window.__TOLVY__ as unknown as FakeShell).calls.map((c) => c.cmd),
		);
		expect(calls.filter((cmd) => !cmd.startsWith('plugin:app'))).toEqual([]);
	});
});
