// The page wired to a real tolvy-server: the fake shell's HTTP component carries the page's
// requests to it, as the window shell would, and secrets live in local storage across reloads.
import type { Browser } from './harness';
import { FakeShell } from '../fake-shell';
import type { ProductServer } from './product-server';

// The address the page is built with; requests to it reach the test's server.
export const BUILT_BASE = 'http://127.0.0.1:8787';

export interface ServerAnswer {
	status: number;
	headers: [string, string][];
	body: string;
}

// Runs in the page before its scripts.
function shellWithServer() {
	const shell = window.__TOLVY__ as unknown as FakeShell;
	const open = window as unknown as {
		__serverFetch(config: unknown): Promise<{ status: number; headers: string[][]; body: string }>;
	};
	const exchanges = new Map<number, any>();
	let next = 1;
	shell.answer('plugin:http|fetch', ({ clientConfig }: any) => {
		exchanges.set(next, clientConfig);
		return next++;
	});
	shell.answer('plugin:http|fetch_send', async ({ rid }: any) => {
		const answer = await open.__serverFetch(exchanges.get(rid));
		exchanges.set(rid, answer);
		return { status: answer.status, headers: answer.headers };
	});
	shell.answer('plugin:http|fetch_read_body', ({ rid }: any) => exchanges.get(rid).body);
	shell.answer('secret_get', ({ account }: any) => localStorage.getItem(`test.secret.${account}`));
	shell.answer('secret_set', ({ account, value }: any) => {
		if (value) localStorage.setItem(`test.secret.${account}`, value);
		else localStorage.removeItem(`test.secret.${account}`);
		return null;
	});
}

/**
 * Every page of the context talks to `server`. `intercept` may answer a request itself (route
 * without the leading slash, the parsed JSON body) before it reaches the server.
 */
export async function connectToServer(
	browser: Browser,
	server: ProductServer,
	seen: (route: string) => void,
	intercept: (route: string, body: any) => Promise<ServerAnswer | null> = async () => null,
	extraInit = '',
): Promise<void> {
	await browser.context.exposeBinding('__serverFetch', async (_source, config: any) => {
		const url = new URL(config.url);
		if (url.origin !== BUILT_BASE) throw new Error(`not the product server: ${config.url}`);
		const route = url.pathname.slice(1);
		seen(`${config.method} ${route}${url.search}`);
		const body = config.data ? Buffer.from(config.data, 'base64') : undefined;
		const own = await intercept(route, body ? JSON.parse(body.toString()) : undefined);
		if (own) return { ...own, body: Buffer.from(own.body).toString('base64') };
		const response = await fetch(server.origin + url.pathname + url.search, {
			method: config.method,
			headers: config.headers,
			body,
		});
		return {
			status: response.status,
			headers: [...response.headers],
			body: Buffer.from(await response.arrayBuffer()).toString('base64'),
		};
	});
	await browser.context.addInitScript({
		content: `window.__TOLVY__ = new (${FakeShell.toString()})(); (${shellWithServer.toString()})();${extraInit}`,
	});
}
