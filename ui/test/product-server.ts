// The real product server for the page's suites and benchmarks: started on a free loopback port
// with a data folder of its own, its upstream providers pointed where the caller says.
import { spawn, type ChildProcess } from 'node:child_process';
import { existsSync, mkdtempSync, rmSync } from 'node:fs';
import { createServer, type AddressInfo } from 'node:net';
import { tmpdir } from 'node:os';
import path from 'node:path';

export const serverBinary =
	process.env.TOLVY_SERVER_BIN ??
	path.resolve(import.meta.dirname, '../../build/default/server/tolvy-server');

export const haveServer = existsSync(serverBinary);

async function freePort(): Promise<number> {
	const probe = createServer();
	await new Promise<void>((resolve) => probe.listen(0, '127.0.0.1', resolve));
	const { port } = probe.address() as AddressInfo;
	await new Promise((resolve) => probe.close(resolve));
	return port;
}

export interface ProductServer {
	base: string;
	stop(): Promise<void>;
}

/** Starts tolvy-server with the given TOLVY_SERVER_* settings and waits until it answers. */
export async function startProductServer(settings: Record<string, string>): Promise<ProductServer> {
	const folder = mkdtempSync(path.join(tmpdir(), 'tolvy-voice-'));
	const port = await freePort();
	const base = `http://127.0.0.1:${port}`;
	const server: ChildProcess = spawn(serverBinary, [], {
		env: {
			...Object.fromEntries(
				Object.entries(process.env).filter(([key]) => !key.startsWith('TOLVY_SERVER')),
			),
			TOLVY_SERVER_ADDRESS: '127.0.0.1',
			TOLVY_SERVER_PORT: String(port),
			TOLVY_SERVER_SQLITE_PATH: path.join(folder, 'server.db'),
			TOLVY_SERVER_DATA_FOLDER: folder,
			TOLVY_SERVER_PASSWORD_COST: 'minimal',
			...settings,
		},
		stdio: ['ignore', 'ignore', 'inherit'],
	});
	const stop = async () => {
		if (server.exitCode === null) {
			const ended = new Promise((resolve) => server.once('exit', resolve));
			server.kill('SIGTERM');
			await ended;
		}
		rmSync(folder, { recursive: true, force: true });
	};
	for (let tries = 0; ; tries++) {
		try {
			if ((await fetch(`${base}/v1/config`)).ok) break;
		} catch {
			// Not listening yet.
		}
		if (tries > 200) {
			await stop();
			throw new Error('tolvy-server did not start');
		}
		await new Promise((resolve) => setTimeout(resolve, 50));
	}
	return { base, stop };
}
