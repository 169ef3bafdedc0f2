// Test doubles of the outside world of sign-in: an OAuth authorization server on loopback, and
// a fake shell whose HTTP component, opener, loopback receiver and credential store are real
// enough to run a whole browser sign-in.
import { createServer, type IncomingMessage, type ServerResponse } from 'node:http';
import { createHash } from 'node:crypto';
import type { AddressInfo } from 'node:net';
import { errorText, setLanguage } from '../bridge';
import { installFakeShell, type FakeShell } from './fake-shell';
import { connectionsState } from '../connections';

export interface Seen {
	method: string;
	path: string;
	query: URLSearchParams;
	form: URLSearchParams;
	json: unknown;
	headers: IncomingMessage['headers'];
}

export interface Answer {
	status?: number;
	body?: unknown;
	/** A raw body, sent as it is. */
	raw?: string;
	/** Raw bytes, sent as they are. */
	bytes?: Uint8Array;
	/** The answer's content type; JSON unless given. */
	type?: string;
	location?: string;
}

export type Handler = (request: Seen) => Answer;

export interface FakeHttpServer {
	origin: string;
	/** Handlers by "METHOD /path"; anything else answers 404. */
	routes: Map<string, Handler>;
	/** "METHOD /path" of every request, in order. */
	log: string[];
	close(): Promise<void>;
}

export async function startHttpServer(): Promise<FakeHttpServer> {
	const routes = new Map<string, Handler>();
	const log: string[] = [];
	const serve = async (request: IncomingMessage, response: ServerResponse) => {
		const chunks: Buffer[] = [];
		for await (const chunk of request) chunks.push(chunk as Buffer);
		const bodyText = Buffer.concat(chunks).toString('utf8');
		const url = new URL(request.url ?? '/', 'http://x');
		const key = `${request.method} ${url.pathname}`;
		log.push(key);
		let json: unknown;
		try {
			json = JSON.parse(bodyText);
		} catch {
			json = undefined;
		}
		const handler = routes.get(key);
		const answer: Answer = handler
			? handler({
					method: request.method ?? '',
					path: url.pathname,
					query: url.searchParams,
					form: new URLSearchParams(bodyText),
					json,
					headers: request.headers,
				})
			: { status: 404, body: { error: 'not_found' } };
		const headers: Record<string, string> = { 'Content-Type': answer.type ?? 'application/json' };
		if (answer.location) headers.Location = answer.location;
		response.writeHead(answer.status ?? (answer.location ? 302 : 200), headers);
		response.end(
			answer.bytes ?? answer.raw ?? (answer.body === undefined ? '' : JSON.stringify(answer.body)),
		);
	};
	const server = createServer((request, response) => void serve(request, response));
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	const { port } = server.address() as AddressInfo;
	return {
		origin: `http://127.0.0.1:${port}`,
		routes,
		log,
		close: () => new Promise((resolve) => server.close(() => resolve())),
	};
}

export interface AuthOptions {
	/** The issuer's path ("" for the bare origin). */
	issuer?: string;
	/** The origin the page knows the server by, when a test routes it elsewhere. */
	origin?: string;
	scopes?: string[];
	/** Extra query of the authorization endpoint, e.g. "?tenant=1". */
	authorizeQuery?: string;
	registration?: boolean;
	expiresIn?: number;
	/** Refresh answers carry a new refresh token, and the old one stops working. */
	rotate?: boolean;
	/** The server says it names itself in its redirects (`iss`), and does. */
	namesItself?: boolean;
}

export interface AuthServer {
	server: FakeHttpServer;
	metadataPath: string;
	/** The parameters of every authorization request, in order. */
	authorizations: URLSearchParams[];
	/** The refresh token the server accepts now. */
	liveRefresh: string;
	tokenRequests: URLSearchParams[];
	/** The body of every registration, in order. */
	registrations: unknown[];
}

/** A standard OAuth 2.1 authorization server with registration, PKCE and refresh rotation. */
export function serveAuthorization(server: FakeHttpServer, options: AuthOptions = {}): AuthServer {
	const issuer = options.issuer ?? '';
	const auth: AuthServer = {
		server,
		metadataPath: `/.well-known/oauth-authorization-server${issuer}`,
		authorizations: [],
		liveRefresh: '',
		tokenRequests: [],
		registrations: [],
	};
	const codes = new Map<string, URLSearchParams>();
	let issued = 0;
	const tokens = (extra: Record<string, unknown> = {}) => {
		issued += 1;
		auth.liveRefresh = `refresh-${issued}`;
		return {
			access_token: `access-${issued}`,
			token_type: 'Bearer',
			refresh_token: auth.liveRefresh,
			...(options.expiresIn === undefined ? {} : { expires_in: options.expiresIn }),
			...extra,
		};
	};
	server.routes.set(`GET ${auth.metadataPath}`, () => ({
		body: {
			issuer: (options.origin ?? server.origin) + issuer,
			authorization_endpoint: `${server.origin}/authorize${options.authorizeQuery ?? ''}`,
			token_endpoint: `${server.origin}/token`,
			...(options.registration === false
				? {}
				: { registration_endpoint: `${server.origin}/register` }),
			scopes_supported: options.scopes ?? [],
			...(options.namesItself ? { authorization_response_iss_parameter_supported: true } : {}),
		},
	}));
	server.routes.set('POST /register', ({ json }) => {
		auth.registrations.push(json);
		const request = json as { redirect_uris?: string[]; token_endpoint_auth_method?: string };
		if (request.token_endpoint_auth_method !== 'none' || !request.redirect_uris?.length) {
			return { status: 400, body: { error: 'invalid_client_metadata' } };
		}
		return { status: 201, body: { client_id: 'client-1', redirect_uris: request.redirect_uris } };
	});
	server.routes.set('GET /authorize', ({ query }) => {
		auth.authorizations.push(query);
		const code = `code-${auth.authorizations.length}`;
		codes.set(code, query);
		const back = new URL(query.get('redirect_uri') ?? '');
		back.searchParams.set('code', code);
		back.searchParams.set('state', query.get('state') ?? '');
		if (options.namesItself)
			back.searchParams.set('iss', (options.origin ?? server.origin) + issuer);
		return { location: back.href };
	});
	server.routes.set('POST /token', ({ form }) => {
		auth.tokenRequests.push(form);
		if (form.get('grant_type') === 'authorization_code') {
			const asked = codes.get(form.get('code') ?? '');
			codes.delete(form.get('code') ?? '');
			const challenge = createHash('sha256')
				.update(form.get('code_verifier') ?? '')
				.digest('base64url');
			if (
				!asked ||
				asked.get('code_challenge') !== challenge ||
				asked.get('client_id') !== form.get('client_id') ||
				asked.get('redirect_uri') !== form.get('redirect_uri')
			) {
				return { status: 400, body: { error: 'invalid_grant', error_description: 'Bad code.' } };
			}
			return { body: tokens() };
		}
		if (form.get('grant_type') === 'refresh_token') {
			if (form.get('refresh_token') !== auth.liveRefresh) {
				return { status: 400, body: { error: 'invalid_grant' } };
			}
			if (options.rotate === false) {
				issued += 1;
				return { body: { access_token: `access-${issued}`, expires_in: options.expiresIn } };
			}
			return { body: tokens() };
		}
		return { status: 400, body: { error: 'unsupported_grant_type' } };
	});
	return auth;
}

function base64(bytes: Uint8Array): string {
	return Buffer.from(bytes).toString('base64');
}

type Args = Record<string, unknown>;

export interface ShellWorld {
	secrets: Map<string, string>;
	opened: string[];
	/** What the user does in the browser with an opened address; by default follows it to the callback. */
	browse: (url: string) => Promise<void>;
	/** Where a request of the page really goes (a test may send https addresses to loopback). */
	route: (url: string) => string;
	/** Delivers a callback query to the loopback receiver of a port. */
	callback(port: number, query: Record<string, string>): void;
}

/**
 * Gives the fake shell a credential store, an HTTP component that makes real requests, and an
 * opener and loopback receiver that play the browser's redirect.
 */
export function wireShell(shell: FakeShell): ShellWorld {
	const secrets = new Map<string, string>();
	const requests = new Map<number, Record<string, unknown>>();
	const answers = new Map<number, Response>();
	const delivered = new Map<number, Record<string, string>>();
	const waiting = new Map<number, (query: Record<string, string>) => void>();
	let nextRid = 1;
	let nextPort = 50_000;

	const world: ShellWorld = {
		secrets,
		opened: [],
		route: (url) => url,
		browse: async (url) => {
			const answer = await fetch(world.route(url), { redirect: 'manual' });
			const location = answer.headers.get('location');
			if (!location) return;
			const back = new URL(location);
			world.callback(Number(back.port), Object.fromEntries(back.searchParams));
		},
		callback(port, query) {
			const waiter = waiting.get(port);
			if (waiter) waiter(query);
			else delivered.set(port, query);
		},
	};

	shell.answer('secret_get', ({ account }: Args) => secrets.get(account as string) ?? null);
	shell.answer('secret_set', ({ account, value }: Args) => {
		secrets.set(account as string, value as string);
		return null;
	});
	shell.answer('plugin:http|fetch', ({ clientConfig }: Args) => {
		const rid = nextRid++;
		requests.set(rid, clientConfig as Record<string, unknown>);
		return rid;
	});
	shell.answer('plugin:http|fetch_send', async ({ rid }: Args) => {
		const config = requests.get(rid as number)!;
		const answer = await fetch(world.route(config.url as string), {
			method: config.method as string,
			headers: config.headers as [string, string][],
			body: typeof config.data === 'string' ? Buffer.from(config.data, 'base64') : undefined,
			redirect: 'manual',
		});
		answers.set(rid as number, answer);
		return { status: answer.status, headers: [...answer.headers] };
	});
	shell.answer('plugin:http|fetch_read_body', async ({ rid }: Args) =>
		base64(new Uint8Array(await answers.get(rid as number)!.arrayBuffer())),
	);
	shell.answer('plugin:opener|open_url', async ({ url }: Args) => {
		world.opened.push(url as string);
		await world.browse(url as string);
		return null;
	});
	shell.answer('oauth_listen', () => nextPort++);
	shell.answer('oauth_wait', ({ port }: Args) => {
		const ready = delivered.get(port as number);
		if (ready) {
			delivered.delete(port as number);
			return ready;
		}
		return new Promise((resolve) => waiting.set(port as number, resolve));
	});
	return world;
}

/** A page as it starts: empty storage, a wired fake shell, English, no connections. */
export function freshPage(): { shell: FakeShell; world: ShellWorld } {
	localStorage.clear();
	const shell = installFakeShell();
	const world = wireShell(shell);
	setLanguage('en');
	connectionsState.connected = [];
	connectionsState.working = null;
	connectionsState.custom = [];
	return { shell, world };
}

/** Loopback servers started by one test, closed together after it. */
export function serverPool() {
	let started: FakeHttpServer[] = [];
	return {
		async start(): Promise<FakeHttpServer> {
			const server = await startHttpServer();
			started.push(server);
			return server;
		},
		async closeAll(): Promise<void> {
			await Promise.all(started.map((server) => server.close()));
			started = [];
		},
	};
}

/** The message of the failure a promise ends with. */
export async function failure(promise: Promise<unknown>): Promise<string> {
	try {
		await promise;
	} catch (error) {
		return errorText(error);
	}
	throw new Error('no failure');
}
