// Sign-in to remote tool servers as an OAuth 2.1 public client (discovery, dynamic registration,
// authorization code with PKCE through the back end's loopback receiver, renewal), the token
// records in the credential store, and the server list handed to the model proxy.
import { nativeBridge, openUrl, stringOrEmpty, uiText } from '../bridge';
import { shellFetch, type ShellFetch } from '../server';
import { mcpCatalogue } from './catalogue';
import { refreshConnections } from './refresh';
import { connectionHost, connectionSecret, connectionsState } from './store.svelte';

const CONNECT_TIMEOUT_MS = 15_000;
// A token this close to its expiry is renewed before use.
const RENEW_MARGIN_S = 60;

/** The stored sign-in of one server, the JSON text of the account `mcp.<id>`. */
export interface McpTokenRecord {
	access: string;
	refresh?: string;
	/** Unix seconds. */
	expires?: number;
	clientId: string;
	tokenEndpoint: string;
	resource: string;
}

export type AuthServerMetadata = Record<string, unknown> & { authorization_endpoint: string };

/** What discovery found: the authorization server's metadata and the resource's own scopes. */
export type SignInDiscovery = AuthServerMetadata & { resourceScopes?: string[] };

export interface McpServerList {
	servers: { type: 'url'; url: string; name: string; authorization_token?: string }[];
	tools: { type: 'mcp_toolset'; mcp_server_name: string }[];
}

/** A refusal of the authorization server; `code` is its `error`, if it gave one. */
export class OAuthError extends Error {
	readonly code: string;
	constructor(message: string, code = '') {
		super(message);
		this.name = 'OAuthError';
		this.code = code;
	}
}

let fetcher: ShellFetch = shellFetch;

/** For tests: another HTTP seam. */
export function configureOAuth(options: { fetch?: ShellFetch }): void {
	if (options.fetch) fetcher = options.fetch;
}

function parseJson(bytes: Uint8Array): unknown {
	try {
		return JSON.parse(new TextDecoder().decode(bytes));
	} catch {
		return undefined;
	}
}

function asObject(value: unknown): Record<string, unknown> {
	return value && typeof value === 'object' && !Array.isArray(value)
		? (value as Record<string, unknown>)
		: {};
}

async function send(url: string, method: string, contentType?: string, body?: string) {
	const headers: [string, string][] = [['Accept', 'application/json']];
	if (contentType) headers.push(['Content-Type', contentType]);
	const response = await fetcher({
		url,
		method,
		headers,
		body: body === undefined ? undefined : new TextEncoder().encode(body),
		connectTimeout: CONNECT_TIMEOUT_MS,
	});
	return { status: response.status, body: parseJson(await response.bytes()) };
}

const ok = (status: number) => status >= 200 && status <= 299;

/** GET of a JSON document; a status other than 2xx fails with its number. */
export async function fetchJson(address: string): Promise<unknown> {
	const answer = await send(address, 'GET');
	if (!ok(answer.status)) throw new Error(String(answer.status));
	if (answer.body === undefined) throw new Error('not JSON');
	return answer.body;
}

/** A form POST to an authorization server's endpoint; a refusal fails with the server's own text. */
export async function postForm(
	address: string,
	fields: Record<string, string>,
): Promise<Record<string, unknown>> {
	const answer = await send(
		address,
		'POST',
		'application/x-www-form-urlencoded',
		new URLSearchParams(fields).toString(),
	);
	const body = asObject(answer.body);
	if (!ok(answer.status)) {
		const message =
			stringOrEmpty(body.error_description) ||
			stringOrEmpty(body.error) ||
			uiText('Sign-in failed.', 'Innskráning mistókst.');
		throw new OAuthError(message, stringOrEmpty(body.error));
	}
	return body;
}

export function base64Url(bytes: Uint8Array): string {
	let binary = '';
	for (const byte of bytes) binary += String.fromCharCode(byte);
	return btoa(binary).replace(/\+/g, '-').replace(/\//g, '_').replace(/=+$/, '');
}

export function randomToken(count: number): string {
	return base64Url(crypto.getRandomValues(new Uint8Array(count)));
}

/**
 * The first of the addresses whose answer is accepted. An answer that is the right kind of
 * document but names another resource or issuer than the one it was fetched for (`trusted`
 * false) must not be used; when such an answer came and no trusted one, the sign-in fails.
 */
async function firstAnswer(
	addresses: [address: string, expected: string][],
	accept: (answer: Record<string, unknown>) => boolean,
	trusted: (answer: Record<string, unknown>, expected: string) => boolean,
): Promise<Record<string, unknown> | null> {
	let foreign = false;
	for (const [address, expected] of addresses) {
		let answer: Record<string, unknown>;
		try {
			answer = asObject(await fetchJson(address));
		} catch {
			// An address that fails or answers something else is passed over.
			continue;
		}
		if (!accept(answer)) continue;
		if (trusted(answer, expected)) return answer;
		foreign = true;
	}
	if (foreign) throw signInFailed();
	return null;
}

/** Two addresses that name the same thing: equal but for the case of the host and a final slash. */
function sameAddress(value: unknown, expected: string): boolean {
	const given = typeof value === 'string' ? parsedUrl(value) : null;
	const wanted = parsedUrl(expected);
	const plain = (url: URL) => url.href.replace(/\/$/, '');
	return given !== null && wanted !== null && plain(given) === plain(wanted);
}

const stringList = (value: unknown): string[] =>
	Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];

function parsedUrl(address: string): URL | null {
	try {
		return new URL(address);
	} catch {
		return null;
	}
}

/**
 * The authorization server metadata of a remote tool server, checked to be the documents of
 * that server and that issuer, with the scopes the resource itself lists.
 */
export async function discoverSignIn(address: string): Promise<SignInDiscovery> {
	const notFound = (host: string) =>
		new Error(
			uiText(`Couldn't find sign-in for ${host}.`, `Fann ekki innskráningu fyrir ${host}.`),
		);
	const server = parsedUrl(address);
	if (!server) throw notFound(address);
	const path = server.pathname.replace(/\/$/, '');

	let authServer = server;
	// A document must name the resource it was fetched for: the server's own address, or the
	// origin for the document at the origin.
	const own = server.origin + path;
	const resource = await firstAnswer(
		[
			[`${server.origin}/.well-known/oauth-protected-resource${path}`, own],
			[`${server.origin}/.well-known/oauth-protected-resource`, server.origin],
		],
		(answer) => {
			const first: unknown = Array.isArray(answer.authorization_servers)
				? answer.authorization_servers[0]
				: undefined;
			return typeof first === 'string' && parsedUrl(first) !== null;
		},
		(answer, expected) =>
			sameAddress(answer.resource, own) || sameAddress(answer.resource, expected),
	);
	if (resource) authServer = new URL((resource.authorization_servers as string[])[0]!);

	// The metadata must name the issuer it was fetched for (or, at the bare origin, the origin).
	// OpenID Connect's place for an issuer with a path comes last.
	const issuerPath = authServer.pathname === '/' ? '' : authServer.pathname.replace(/\/$/, '');
	const issuer = authServer.origin + issuerPath;
	const places: [string, string][] = [
		[`${authServer.origin}/.well-known/oauth-authorization-server${issuerPath}`, issuer],
		[`${authServer.origin}/.well-known/openid-configuration${issuerPath}`, issuer],
		[`${authServer.origin}/.well-known/oauth-authorization-server`, authServer.origin],
	];
	if (issuerPath !== '') places.push([`${issuer}/.well-known/openid-configuration`, issuer]);
	const metadata = await firstAnswer(
		places,
		(answer) =>
			typeof answer.authorization_endpoint === 'string' && answer.authorization_endpoint !== '',
		(answer, expected) =>
			sameAddress(answer.issuer, issuer) || sameAddress(answer.issuer, expected),
	);
	if (!metadata) throw notFound(server.host);
	const resourceScopes = stringList(resource?.scopes_supported);
	return {
		...(metadata as AuthServerMetadata),
		...(resourceScopes.length > 0 ? { resourceScopes } : {}),
	};
}

async function sha256(textValue: string): Promise<Uint8Array> {
	return new Uint8Array(await crypto.subtle.digest('SHA-256', new TextEncoder().encode(textValue)));
}

/** The endpoint with the parameters added, after any query it already has. */
function withQuery(endpoint: string, params: URLSearchParams): string {
	const joiner = !endpoint.includes('?') ? '?' : /[?&]$/.test(endpoint) ? '' : '&';
	return endpoint + joiner + params.toString();
}

function nowSeconds(): number {
	return Date.now() / 1000;
}

/** expires_in as a number of seconds, when the answer gives a usable one. */
function expiresIn(answer: Record<string, unknown>): number | undefined {
	const value = answer.expires_in;
	const seconds = typeof value === 'string' && value.trim() !== '' ? Number(value) : value;
	return typeof seconds === 'number' && Number.isFinite(seconds) ? seconds : undefined;
}

function signInFailed(): OAuthError {
	return new OAuthError(uiText('Sign-in failed.', 'Innskráning mistókst.'));
}

async function storeRecord(id: string, record: McpTokenRecord): Promise<void> {
	await nativeBridge.setSecret(`mcp.${id}`, JSON.stringify(record));
}

/** Signs in to one server in the browser and stores its token record under `mcp.<id>`. */
export async function signInMcp(
	entry: { id: string; name: string; url: string },
	given?: SignInDiscovery,
): Promise<void> {
	connectionsState.working = entry.id;
	try {
		const metadata = given ?? (await discoverSignIn(entry.url));
		const registration = stringOrEmpty(metadata.registration_endpoint);
		if (!registration) {
			throw new Error(
				uiText(
					`${entry.name} doesn't support automatic app registration yet.`,
					`${entry.name} styður ekki sjálfvirka skráningu forrita enn.`,
				),
			);
		}

		const port = await nativeBridge.oauthListen();
		const redirect = `http://127.0.0.1:${port}/callback`;
		const registered = await send(
			registration,
			'POST',
			'application/json',
			JSON.stringify({
				client_name: 'Tolvy',
				redirect_uris: [redirect],
				grant_types: ['authorization_code', 'refresh_token'],
				response_types: ['code'],
				token_endpoint_auth_method: 'none',
				// A loopback redirect: an application on the user's computer, not a web site.
				application_type: 'native',
			}),
		);
		const clientId = stringOrEmpty(asObject(registered.body).client_id);
		if (!clientId) {
			throw new Error(
				uiText(`${entry.name} rejected the registration.`, `${entry.name} hafnaði skráningu.`),
			);
		}

		const verifier = randomToken(48);
		const challenge = base64Url(await sha256(verifier));
		const state = randomToken(24);
		const params = new URLSearchParams({
			response_type: 'code',
			client_id: clientId,
			redirect_uri: redirect,
			code_challenge: challenge,
			code_challenge_method: 'S256',
			state,
			resource: entry.url,
		});
		// The resource's own scopes when it lists them, else the authorization server's; and
		// offline_access whenever the authorization server offers it, which an OpenID Connect
		// provider needs before it hands out a refresh token.
		const offered = stringList(metadata.scopes_supported);
		const scopes = [...(metadata.resourceScopes ?? offered)];
		if (offered.includes('offline_access') && !scopes.includes('offline_access'))
			scopes.push('offline_access');
		if (scopes.length > 0) params.append('scope', scopes.join(' '));
		// Without it an OpenID Connect provider drops offline_access, and with it the renewal.
		if (scopes.includes('offline_access')) params.append('prompt', 'consent');
		await openUrl(withQuery(metadata.authorization_endpoint, params));

		// The receiver answers a callback of another state itself and waits on for this one.
		const query = await nativeBridge.oauthWait(port, state);
		if (query.state !== state) throw new Error(uiText('Invalid response.', 'Ógilt svar.'));
		// The answer of another authorization server than the one asked (a mix-up) is refused, and
		// so is one without its issuer from a server that says it always names itself.
		const namesItself = metadata.authorization_response_iss_parameter_supported === true;
		if (query.iss === undefined ? namesItself : query.iss !== stringOrEmpty(metadata.issuer))
			throw signInFailed();
		if (!query.code) {
			throw new Error(
				query.error_description || query.error || uiText('Cancelled.', 'Hætt var við.'),
			);
		}

		const tokenEndpoint = stringOrEmpty(metadata.token_endpoint);
		if (!tokenEndpoint) throw signInFailed();
		const answer = await postForm(tokenEndpoint, {
			grant_type: 'authorization_code',
			code: query.code,
			redirect_uri: redirect,
			client_id: clientId,
			code_verifier: verifier,
			resource: entry.url,
		});
		// A success without a token would leave a sign-in that sends nothing.
		const access = stringOrEmpty(answer.access_token);
		if (!access) throw signInFailed();
		const record: McpTokenRecord = { access, clientId, tokenEndpoint, resource: entry.url };
		const refresh = stringOrEmpty(answer.refresh_token);
		if (refresh) record.refresh = refresh;
		const seconds = expiresIn(answer);
		if (seconds !== undefined) record.expires = nowSeconds() + seconds;
		await storeRecord(entry.id, record);
	} finally {
		connectionsState.working = null;
	}
	await refreshConnections();
}

/** Forgets the sign-in of a server on this computer; nothing is sent to the server. */
export async function disconnectMcp(id: string): Promise<void> {
	await nativeBridge.setSecret(`mcp.${id}`, '');
	await refreshConnections();
}

function parseRecord(stored: string | null): McpTokenRecord | null {
	if (!stored) return null;
	const record = asObject(parseJson(new TextEncoder().encode(stored)));
	if (typeof record.access !== 'string') return null;
	return record as unknown as McpTokenRecord;
}

// Token work per server runs one at a time: with rotating refresh tokens a second renewal that
// read the record before the first stored its answer would be refused and sign the user out.
const queues = new Map<string, Promise<unknown>>();

function oneAtATime<T>(id: string, work: () => Promise<T>): Promise<T> {
	const previous = queues.get(id) ?? Promise.resolve();
	const result = previous.then(work, work);
	const tail = result.catch(() => undefined);
	queues.set(id, tail);
	void tail.then(() => {
		if (queues.get(id) === tail) queues.delete(id);
	});
	return result;
}

async function renew(
	id: string,
	record: McpTokenRecord,
): Promise<McpTokenRecord | 'dropped' | 'failed'> {
	try {
		const answer = await postForm(record.tokenEndpoint, {
			grant_type: 'refresh_token',
			refresh_token: record.refresh ?? '',
			client_id: record.clientId,
			resource: record.resource,
		});
		const access = stringOrEmpty(answer.access_token);
		if (!access) throw signInFailed();
		const renewed: McpTokenRecord = {
			...record,
			access,
			refresh: stringOrEmpty(answer.refresh_token) || record.refresh,
		};
		const seconds = expiresIn(answer);
		if (seconds === undefined) delete renewed.expires;
		else renewed.expires = nowSeconds() + seconds;
		await storeRecord(id, renewed);
		return renewed;
	} catch (failure) {
		// Only the server's word that the grant or the client is gone ends the sign-in; a network
		// failure or a server error keeps it for the next request.
		if (
			failure instanceof OAuthError &&
			(failure.code === 'invalid_grant' || failure.code === 'invalid_client')
		) {
			await disconnectMcp(id);
			return 'dropped';
		}
		console.error(`renewal of ${id} failed:`, failure);
		return 'failed';
	}
}

/** The stored record of a server, renewed first when its token is about to expire. */
function usableRecord(id: string): Promise<McpTokenRecord | null> {
	return oneAtATime(id, async () => {
		const record = parseRecord(await nativeBridge.secret(`mcp.${id}`));
		if (!record) return null;
		const due =
			typeof record.expires === 'number' && record.expires < nowSeconds() + RENEW_MARGIN_S;
		if (!due) return record;
		if (!record.refresh) {
			if (record.expires! > nowSeconds()) return record;
			// An expired token that cannot be renewed is never handed on: the sign-in has ended.
			await disconnectMcp(id);
			return null;
		}
		const renewed = await renew(id, record);
		if (renewed === 'dropped') return null;
		// Kept after a failure that was not a refusal: usable while the old token still runs.
		if (renewed === 'failed') return record.expires! > nowSeconds() ? record : null;
		return renewed;
	});
}

/** The access token of `mcp.<id>`, renewed when due; null when not signed in or renewal failed. */
export async function mcpAccessToken(id: string): Promise<string | null> {
	return (await usableRecord(id))?.access ?? null;
}

/** A label as a server name: ASCII lower case and digits joined by single hyphens. */
export function mcpServerName(label: string): string {
	const name = label
		.normalize('NFD')
		.replace(/\p{Diacritic}/gu, '')
		.toLowerCase()
		.replace(/[^a-z0-9]+/g, '-')
		.replace(/^-/, '')
		.replace(/-$/, '');
	return name || 'mcp';
}

/** The remote tool servers for one model request, with their access tokens. */
export async function mcpServerList(): Promise<McpServerList> {
	const list: McpServerList = { servers: [], tools: [] };
	const taken = new Set<string>();
	const add = (label: string, url: string, token: string | null) => {
		const base = mcpServerName(label);
		let name = base;
		for (let n = 2; taken.has(name); n++) name = `${base}-${n}`;
		taken.add(name);
		list.servers.push(
			token ? { type: 'url', url, name, authorization_token: token } : { type: 'url', url, name },
		);
		list.tools.push({ type: 'mcp_toolset', mcp_server_name: name });
	};

	for (const entry of mcpCatalogue) {
		if (!connectionsState.connected.includes(entry.id)) continue;
		const token = await mcpAccessToken(entry.id);
		if (token !== null) add(entry.id, entry.url, token);
	}
	for (const connection of [...connectionsState.custom]) {
		if (connection.kind !== 'mcp') continue;
		if (connection.oauth === true) {
			const record = await usableRecord(connection.id);
			// A synced list may have moved the connection elsewhere: its tokens stay with their server.
			if (!record || connectionHost(record.resource) !== connectionHost(connection.url)) continue;
			add(connection.name, connection.url, record.access);
		} else {
			add(connection.name, connection.url, await connectionSecret(connection));
		}
	}
	return list;
}

/** The connected servers as the system prompt names them. */
export function mcpServerLabels(): string[] {
	const labels = mcpCatalogue
		.filter((entry) => connectionsState.connected.includes(entry.id))
		.map((entry) => entry.name);
	for (const connection of connectionsState.custom) {
		if (connection.kind === 'mcp') {
			labels.push(`${connection.name} (MCP server "${mcpServerName(connection.name)}")`);
		}
	}
	return labels;
}
