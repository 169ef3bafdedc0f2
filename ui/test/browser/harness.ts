// What the browser suites share: the built page served as the program's own scheme serves it,
// and Debian's chromium with a private profile.
import { readFileSync } from 'node:fs';
import { mkdtemp, readFile, rm } from 'node:fs/promises';
import { createServer, type Server } from 'node:http';
import type { AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';
import { chromium, type BrowserContext } from 'playwright-core';

export const pageDir =
	process.env.TOLVY_PAGE_DIR ?? path.resolve(import.meta.dirname, '../../dist');

// The program's own policy, from the one file the shell's build reads too.
export const CSP = readFileSync(
	path.resolve(import.meta.dirname, '../../content-security-policy.txt'),
	'utf8',
).trim();

const TYPES: Record<string, string> = {
	'.html': 'text/html',
	'.js': 'text/javascript',
	'.css': 'text/css',
	'.woff2': 'font/woff2',
	'.png': 'image/png',
	'.svg': 'image/svg+xml',
};

export interface PageHost {
	origin: string;
	close(): Promise<void>;
}

// Serves exactly the built files on a free loopback port: nothing else exists.
export async function servePage(): Promise<PageHost> {
	const server: Server = createServer(async (req, res) => {
		const file = new URL(req.url ?? '/', 'http://x').pathname;
		const full = path.join(pageDir, file);
		if (!full.startsWith(pageDir + path.sep)) return void res.writeHead(404).end();
		try {
			const body = await readFile(full);
			res.writeHead(200, {
				'Content-Type': TYPES[path.extname(file)] ?? 'application/octet-stream',
				'Content-Security-Policy': CSP,
			});
			res.end(body);
		} catch {
			res.writeHead(404).end();
		}
	});
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	return {
		origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
		close: () => new Promise<void>((resolve) => server.close(() => resolve())),
	};
}

export interface Browser {
	context: BrowserContext;
	close(): Promise<void>;
}

export async function launchBrowser(): Promise<Browser> {
	const profile = await mkdtemp(path.join(tmpdir(), 'tolvy-chromium-'));
	const context = await chromium.launchPersistentContext(profile, {
		executablePath: '/usr/bin/chromium',
		headless: true,
		args: [
			'--headless',
			'--no-sandbox',
			'--disable-gpu',
			'--disable-quic',
			'--no-first-run',
			'--disable-background-networking',
			'--disable-component-update',
			'--disable-sync',
		],
		viewport: { width: 1080, height: 760 },
	});
	return {
		context,
		close: async () => {
			await context.close();
			await rm(profile, { recursive: true, force: true });
		},
	};
}
