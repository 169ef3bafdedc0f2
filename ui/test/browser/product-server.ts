// A real tolvy-server for the browser suites: a free loopback port, a private data folder, the
// cheapest password hashing, stopped by its process id.
import { execFileSync, spawn, type ChildProcess } from 'node:child_process';
import { mkdtemp, rm } from 'node:fs/promises';
import { tmpdir } from 'node:os';
import path from 'node:path';
import type { ShellRequest, ShellResponse } from '../../server';

export const binary =
	process.env.TOLVY_SERVER_BIN ??
	path.resolve(import.meta.dirname, '../../../build/default/server/tolvy-server');

export interface ProductServer {
	origin: string;
	/** Runs SQL on the server's database file. */
	sql(statement: string): string;
	/** Replaces the product configuration that administrators edit; null restores the built-in one. */
	configure(document: Record<string, unknown> | null): void;
	/** A JSON request straight to the server, as another client would make it. */
	call(route: string, body?: unknown, token?: string): Promise<{ status: number; body: any }>;
	stop(): Promise<void>;
}

/** `env` adds settings, such as the model provider's address. */
export async function startProductServer(env: Record<string, string> = {}): Promise<ProductServer> {
	const folder = await mkdtemp(path.join(tmpdir(), 'tolvy-server-'));
	const database = path.join(folder, 'server.sqlite');
	const child: ChildProcess = spawn(binary, [], {
		env: {
			PATH: process.env.PATH ?? '/usr/bin:/bin',
			HOME: folder,
			TOLVY_SERVER_ADDRESS: '127.0.0.1',
			TOLVY_SERVER_PORT: '0',
			TOLVY_SERVER_SQLITE_PATH: database,
			TOLVY_SERVER_PASSWORD_COST: 'minimal',
			TOLVY_SERVER_THREADS: '4',
			...env,
		},
		stdio: ['ignore', 'ignore', 'pipe'],
	});
	const origin = await new Promise<string>((resolve, reject) => {
		let said = '';
		const timer = setTimeout(
			() => reject(new Error(`tolvy-server did not start: ${said}`)),
			20_000,
		);
		child.stderr!.on('data', (chunk: Buffer) => {
			said += chunk.toString();
			const found = /listening on (http:\/\/127\.0\.0\.1:\d+)/.exec(said);
			if (found) {
				clearTimeout(timer);
				resolve(found[1]!);
			}
		});
		child.on('exit', (code) => {
			clearTimeout(timer);
			reject(new Error(`tolvy-server ended with ${code}: ${said}`));
		});
	});
	child.removeAllListeners('exit');

	const sql = (statement: string) =>
		execFileSync('sqlite3', ['-cmd', '.timeout 5000', database, statement], { encoding: 'utf8' });

	// Each stored document gets a version no earlier one had, deleted ones included: servers know
	// their configuration is unchanged by its version, as an administrator's save makes a new one.
	let version = 0;
	return {
		origin,
		sql,
		configure(document) {
			version = Math.max(Date.now(), version + 1);
			sql(
				document === null
					? "DELETE FROM server_config WHERE key = 'server'"
					: `INSERT OR REPLACE INTO server_config (key, value, updated_at, version) VALUES ('server', '${JSON.stringify(document).replaceAll("'", "''")}', 0, ${version})`,
			);
		},
		async call(route, body, token) {
			const response = await fetch(`${origin}/${route}`, {
				method: body === undefined ? 'GET' : 'POST',
				headers: {
					...(body !== undefined && { 'Content-Type': 'application/json' }),
					...(token && { Authorization: `Bearer ${token}` }),
				},
				body: body === undefined ? undefined : JSON.stringify(body),
			});
			return { status: response.status, body: await response.json() };
		},
		async stop() {
			if (child.exitCode === null) {
				const ended = new Promise((resolve) => child.once('exit', resolve));
				process.kill(child.pid!, 'SIGTERM');
				await ended;
			}
			await rm(folder, { recursive: true, force: true });
		},
	};
}

/**
 * The shell's HTTP component as the page's server client calls it, carrying each request to the
 * server at `origin()` whatever address the page names.
 */
export function fetchTo(origin: () => string) {
	return async (request: ShellRequest): Promise<ShellResponse> => {
		const url = new URL(request.url);
		const response = await fetch(origin() + url.pathname + url.search, {
			method: request.method,
			headers: request.headers,
			body: request.body as Uint8Array<ArrayBuffer> | undefined,
		});
		const body = new Uint8Array(await response.arrayBuffer());
		return { status: response.status, headers: [...response.headers], bytes: async () => body };
	};
}
