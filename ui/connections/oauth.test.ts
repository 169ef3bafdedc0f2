// Sign-in to remote tool servers against a loopback authorization server: failures, tokens and
// the server list.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../bridge';
import type { FakeShell } from '../test/fake-shell';
import {
	discoverSignIn,
	mcpAccessToken,
	mcpServerLabels,
	mcpServerList,
	mcpServerName,
	signInMcp,
	type McpTokenRecord,
} from './oauth';
import { connectionsState, setConnectionSecret, type CustomConnection } from './store.svelte';
import {
	failure,
	freshPage,
	serveAuthorization,
	serverPool,
	type FakeHttpServer,
	type ShellWorld,
} from '../test/fake-world';

let shell: FakeShell;
let world: ShellWorld;
const pool = serverPool();
const server = () => pool.start();

function record(id: string): McpTokenRecord | null {
	const stored = world.secrets.get(`mcp.${id}`);
	return stored ? (JSON.parse(stored) as McpTokenRecord) : null;
}

/** The user comes back from the browser with this query instead of the server's redirect. */
function comeBack(world: ShellWorld, query: (sent: URLSearchParams) => Record<string, string>) {
	world.browse = async (url) => {
		const sent = new URL(url).searchParams;
		world.callback(Number(new URL(sent.get('redirect_uri')!).port), query(sent));
	};
}

beforeEach(() => {
	({ shell, world } = freshPage());
});

afterEach(async () => {
	vi.useRealTimers();
	await pool.closeAll();
});

describe('sign-in', () => {
	it('finds an authorization server elsewhere, registers, signs in with PKCE and stores the record', async () => {
		const resource = await server();
		const issuer = await server();
		resource.routes.set('GET /.well-known/oauth-protected-resource/mcp', () => ({
			body: {
				resource: `${resource.origin}/mcp`,
				authorization_servers: [`${issuer.origin}/tenant`],
			},
		}));
		const auth = serveAuthorization(issuer, {
			issuer: '/tenant',
			authorizeQuery: '?org=7',
			expiresIn: 3600,
		});
		const entry = { id: 'notion', name: 'Notion', url: `${resource.origin}/mcp/` };
		const before = Date.now() / 1000;

		await signInMcp(entry);

		expect(resource.log).toEqual(['GET /.well-known/oauth-protected-resource/mcp']);
		expect(issuer.log).toEqual([
			'GET /.well-known/oauth-authorization-server/tenant',
			'POST /register',
			'GET /authorize',
			'POST /token',
		]);
		// The endpoint's own query stays first, the parameters follow in order, no empty scope.
		const opened = world.opened[0]!;
		expect(opened.startsWith(`${issuer.origin}/authorize?org=7&response_type=code&`)).toBe(true);
		const sent = auth.authorizations[0]!;
		expect([...sent.keys()]).toEqual([
			'org',
			'response_type',
			'client_id',
			'redirect_uri',
			'code_challenge',
			'code_challenge_method',
			'state',
			'resource',
		]);
		expect(sent.get('redirect_uri')).toMatch(/^http:\/\/127\.0\.0\.1:\d+\/callback$/);
		expect(sent.get('state')).toHaveLength(32);
		expect(sent.get('resource')).toBe(entry.url);
		expect(auth.tokenRequests[0]!.get('code_verifier')).toHaveLength(64);

		const stored = record('notion')!;
		expect(stored).toMatchObject({
			access: 'access-1',
			refresh: 'refresh-1',
			clientId: 'client-1',
			tokenEndpoint: `${issuer.origin}/token`,
			resource: entry.url,
		});
		expect(stored.expires! - before).toBeGreaterThanOrEqual(3599);
		expect(stored.expires! - before).toBeLessThan(3610);
		expect(connectionsState.connected).toEqual(['notion']);
		expect(connectionsState.working).toBeNull();
	});

	it('takes the server itself as the authorization server and asks for its scopes', async () => {
		const own = await server();
		const auth = serveAuthorization(own, { scopes: ['read', 'write'] });
		await signInMcp({ id: 'c1', name: 'Mine', url: own.origin });

		expect(own.log.slice(0, 3)).toEqual([
			'GET /.well-known/oauth-protected-resource',
			'GET /.well-known/oauth-protected-resource',
			'GET /.well-known/oauth-authorization-server',
		]);
		expect(auth.authorizations[0]!.get('scope')).toBe('read write');
		expect(world.opened[0]).toMatch(/&scope=read\+write$/);
		expect(auth.registrations[0]).toMatchObject({ application_type: 'native' });
		expect(record('c1')!.access).toBe('access-1');
		expect(record('c1')!.expires).toBeUndefined();
	});

	it.each([
		['without it', '/.well-known/oauth-authorization-server', (origin: string) => origin],
		[
			'after the issuer',
			'/iss/.well-known/openid-configuration',
			(origin: string) => `${origin}/iss`,
		],
	])(
		'looks for the metadata with the issuer path in both places, then %s',
		async (_, found, issuer) => {
			const own = await server();
			own.routes.set('GET /.well-known/oauth-protected-resource/x', () => ({
				body: {
					resource: `${own.origin}/x`,
					authorization_servers: [`${own.origin}/iss`],
					scopes_supported: ['tools', 7],
				},
			}));
			own.routes.set(`GET ${found}`, () => ({
				body: { issuer: issuer(own.origin), authorization_endpoint: 'https://a.test/authorize' },
			}));
			const metadata = await discoverSignIn(`${own.origin}/x`);
			expect(metadata.authorization_endpoint).toBe('https://a.test/authorize');
			expect(metadata.resourceScopes).toEqual(['tools']);
			const places = [
				'GET /.well-known/oauth-protected-resource/x',
				'GET /.well-known/oauth-authorization-server/iss',
				'GET /.well-known/openid-configuration/iss',
				'GET /.well-known/oauth-authorization-server',
				'GET /iss/.well-known/openid-configuration',
			];
			expect(own.log).toEqual(places.slice(0, places.indexOf(`GET ${found}`) + 1));
		},
	);

	it.each([
		[
			'the resource lists it',
			['mcp:tools', 'offline_access'],
			['openid'],
			'mcp:tools offline_access',
		],
		[
			'the authorization server offers it',
			['mcp:tools'],
			['openid', 'offline_access'],
			'mcp:tools offline_access',
		],
		['neither offers it', ['mcp:tools'], ['openid'], 'mcp:tools'],
	])(
		"asks for the resource's own scopes, and for offline_access with consent when %s",
		async (_, resourceScopes, serverScopes, asked) => {
			const own = await server();
			own.routes.set('GET /.well-known/oauth-protected-resource', () => ({
				body: {
					resource: own.origin,
					authorization_servers: [own.origin],
					scopes_supported: resourceScopes,
				},
			}));
			const auth = serveAuthorization(own, { scopes: serverScopes });
			await signInMcp({ id: 'c1', name: 'Mine', url: own.origin });
			const sent = auth.authorizations[0]!;
			expect([sent.get('scope'), sent.get('prompt')]).toEqual([
				asked,
				asked.includes('offline_access') ? 'consent' : null,
			]);
		},
	);

	it('takes the redirect of a server that names itself in it', async () => {
		const own = await server();
		serveAuthorization(own, { namesItself: true });
		await signInMcp({ id: 'c1', name: 'Mine', url: own.origin });
		expect(record('c1')!.access).toBe('access-1');
	});

	describe('failures leave the stored sign-in as it was and nothing running', () => {
		const cases: {
			name: string;
			setup: (own: FakeHttpServer, world: ShellWorld) => void;
			en: string;
			is: string;
		}[] = [
			{
				name: 'no metadata anywhere',
				setup: (own) => own.routes.clear(),
				en: "Couldn't find sign-in for {host}.",
				is: 'Fann ekki innskráningu fyrir {host}.',
			},
			{
				name: 'no registration endpoint',
				setup: (own) => serveAuthorization(own, { registration: false }),
				en: "Mine doesn't support automatic app registration yet.",
				is: 'Mine styður ekki sjálfvirka skráningu forrita enn.',
			},
			{
				name: 'registration refused',
				setup: (own) => own.routes.set('POST /register', () => ({ status: 400, body: {} })),
				en: 'Mine rejected the registration.',
				is: 'Mine hafnaði skráningu.',
			},
			{
				name: 'a callback with another state',
				setup: (_, world) => comeBack(world, () => ({ code: 'c', state: 'forged' })),
				en: 'Invalid response.',
				is: 'Ógilt svar.',
			},
			{
				name: 'the user cancelled in the browser',
				setup: (_, world) => comeBack(world, (sent) => ({ state: sent.get('state')! })),
				en: 'Cancelled.',
				is: 'Hætt var við.',
			},
			{
				name: 'a callback error with its description',
				setup: (_, world) =>
					comeBack(world, (sent) => ({
						state: sent.get('state')!,
						error: 'access_denied',
						error_description: 'The user said no.',
					})),
				en: 'The user said no.',
				is: 'The user said no.',
			},
			{
				name: 'a callback error alone',
				setup: (_, world) =>
					comeBack(world, (sent) => ({ state: sent.get('state')!, error: 'access_denied' })),
				en: 'access_denied',
				is: 'access_denied',
			},
			{
				name: 'a refused token request without a text',
				setup: (own) => own.routes.set('POST /token', () => ({ status: 500, raw: 'oops' })),
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
			{
				name: 'a refused token request with the server error',
				setup: (own) =>
					own.routes.set('POST /token', () => ({
						status: 400,
						body: { error: 'invalid_request' },
					})),
				en: 'invalid_request',
				is: 'invalid_request',
			},
			{
				name: 'a resource document for another resource',
				setup: (own) =>
					own.routes.set('GET /.well-known/oauth-protected-resource', () => ({
						body: { resource: 'https://elsewhere.test', authorization_servers: [own.origin] },
					})),
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
			{
				name: 'metadata of another issuer',
				setup: (own) => {
					const key = 'GET /.well-known/oauth-authorization-server';
					const served = own.routes.get(key)!;
					own.routes.set(key, (request) => ({
						body: { ...(served(request).body as object), issuer: 'https://elsewhere.test' },
					}));
				},
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
			{
				name: 'a callback from another issuer',
				setup: (_, world) =>
					comeBack(world, (sent) => ({
						code: 'c',
						state: sent.get('state')!,
						iss: 'https://elsewhere.test',
					})),
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
			{
				name: 'a callback without the issuer from a server that names itself',
				setup: (own, world) => {
					serveAuthorization(own, { namesItself: true });
					comeBack(world, (sent) => ({ code: 'code-1', state: sent.get('state')! }));
				},
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
			{
				name: 'a token answer without an access token',
				setup: (own) => own.routes.set('POST /token', () => ({ raw: 'not json' })),
				en: 'Sign-in failed.',
				is: 'Innskráning mistókst.',
			},
		];

		it.each(cases)('$name', async ({ setup, en, is }) => {
			const own = await server();
			serveAuthorization(own);
			setup(own, world);
			const host = own.origin.slice('http://'.length);
			for (const [lang, expected] of [
				['en', en],
				['is', is],
			] as const) {
				setLanguage(lang);
				world.secrets.set('mcp.c1', 'earlier');
				const text = await failure(signInMcp({ id: 'c1', name: 'Mine', url: own.origin }));
				expect(text).toBe(expected.replace('{host}', host));
				expect(world.secrets.get('mcp.c1')).toBe('earlier');
				expect(connectionsState.working).toBeNull();
			}
		});
	});
});

describe('access tokens', () => {
	async function signedIn(options: { expiresIn?: number; rotate?: boolean } = {}) {
		const own = await server();
		const auth = serveAuthorization(own, { expiresIn: 3600, ...options });
		await signInMcp({ id: 'c1', name: 'Mine', url: own.origin });
		return { own, auth };
	}

	function expiresIn(seconds: number) {
		const stored = record('c1')!;
		stored.expires = Date.now() / 1000 + seconds;
		world.secrets.set('mcp.c1', JSON.stringify(stored));
	}

	it.each([
		{ ahead: 59, access: 'access-2' },
		{ ahead: 61, access: 'access-1' },
	])('a token $ahead seconds from expiry gives $access', async ({ ahead, access }) => {
		await signedIn();
		expiresIn(ahead);
		expect(await mcpAccessToken('c1')).toBe(access);
		expect(record('c1')!.access).toBe(access);
	});

	it('keeps the old refresh token when the renewal gives none', async () => {
		await signedIn({ rotate: false });
		expiresIn(10);
		expect(await mcpAccessToken('c1')).toBe('access-2');
		expect(record('c1')).toMatchObject({ refresh: 'refresh-1', expires: expect.any(Number) });
	});

	it('renews once for requests built at the same time, with a rotating refresh token', async () => {
		const { auth } = await signedIn();
		expiresIn(10);
		const tokens = await Promise.all([
			mcpAccessToken('c1'),
			mcpAccessToken('c1'),
			mcpAccessToken('c1'),
		]);
		expect(tokens).toEqual(['access-2', 'access-2', 'access-2']);
		expect(
			auth.tokenRequests.filter((form) => form.get('grant_type') === 'refresh_token'),
		).toHaveLength(1);
		expect(record('c1')!.refresh).toBe('refresh-2');
	});

	it.each(['invalid_grant', 'invalid_client'])(
		'drops the sign-in when renewal says %s',
		async (error) => {
			const { own } = await signedIn();
			expiresIn(10);
			own.routes.set('POST /token', () => ({ status: 400, body: { error } }));
			expect(await mcpAccessToken('c1')).toBeNull();
			expect(world.secrets.get('mcp.c1')).toBe('');
		},
	);

	it('drops the sign-in only when the grant is refused', async () => {
		const { own, auth } = await signedIn();
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});

		// A server error or a lost network keeps the sign-in; the old token serves while it runs.
		expiresIn(30);
		own.routes.set('POST /token', () => ({
			status: 503,
			body: { error: 'temporarily_unavailable' },
		}));
		expect(await mcpAccessToken('c1')).toBe('access-1');
		expiresIn(-5);
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(record('c1')).not.toBeNull();
		await own.close();
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(record('c1')).not.toBeNull();

		// A refused grant ends it.
		const again = await server();
		serveAuthorization(again);
		const stored = record('c1')!;
		world.secrets.set(
			'mcp.c1',
			JSON.stringify({ ...stored, tokenEndpoint: `${again.origin}/token` }),
		);
		expect(auth.liveRefresh).toBe('refresh-1');
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(world.secrets.get('mcp.c1')).toBe('');
		expect(logged).toHaveBeenCalledTimes(3);
	});

	it('hands on a token without a refresh token only until it expires, and no record as null', async () => {
		const store = (expires: number) =>
			world.secrets.set(
				'mcp.c1',
				JSON.stringify({
					access: 'old',
					expires,
					clientId: 'x',
					tokenEndpoint: 'x',
					resource: 'x',
				}),
			);
		store(Date.now() / 1000 + 30);
		expect(await mcpAccessToken('c1')).toBe('old');
		store(Date.now() / 1000 - 1);
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(world.secrets.get('mcp.c1')).toBe('');
		expect(await mcpAccessToken('c1')).toBeNull();
		world.secrets.set('mcp.c1', '{broken');
		expect(await mcpAccessToken('c1')).toBeNull();
	});
});

describe('server list', () => {
	it.each([
		['Jira & Confluence', 'jira-confluence'],
		['Bókhald', 'bokhald'],
		['-CRM!-', 'crm'],
		['?!', 'mcp'],
		['', 'mcp'],
	])('%s is named %s', (label, name) => {
		expect(mcpServerName(label)).toBe(name);
	});

	function custom(
		fields: Partial<CustomConnection> & { id: string; name: string },
	): CustomConnection {
		return { kind: 'mcp', url: `https://${fields.id}.test/mcp`, headerName: '', ...fields };
	}

	function storeRecord(id: string, resource: string, access: string) {
		world.secrets.set(
			`mcp.${id}`,
			JSON.stringify({ access, clientId: 'c', tokenEndpoint: 'https://t.test', resource }),
		);
	}

	it('lists the signed-in catalogue servers and the custom ones under unique names', async () => {
		connectionsState.connected = ['notion'];
		storeRecord('notion', 'https://mcp.notion.com/mcp', 'n-token');
		connectionsState.custom = [
			custom({ id: 'a', name: 'CRM' }),
			custom({ id: 'b', name: 'crm!' }),
			custom({ id: 'c', name: 'Notion', oauth: true }),
			custom({ id: 'd', name: 'Gone', oauth: true }),
			custom({ id: 'e', name: 'Moved', oauth: true, url: 'https://elsewhere.test/mcp' }),
			custom({ id: 'f', name: 'Synced', url: 'https://new-host.test/mcp' }),
			{ id: 'g', name: 'Api', kind: 'api', url: 'https://api.test', headerName: '' },
		];
		await setConnectionSecret('a', 'https://a.test/mcp', 'a-secret');
		storeRecord('c', 'https://c.test/mcp', 'c-token');
		storeRecord('e', 'https://e.test/mcp', 'e-token');
		await setConnectionSecret('f', 'https://f.test/mcp', 'f-secret');

		const list = await mcpServerList();
		expect(list.servers).toEqual([
			{
				type: 'url',
				url: 'https://mcp.notion.com/mcp',
				name: 'notion',
				authorization_token: 'n-token',
			},
			{ type: 'url', url: 'https://a.test/mcp', name: 'crm', authorization_token: 'a-secret' },
			{ type: 'url', url: 'https://b.test/mcp', name: 'crm-2' },
			{ type: 'url', url: 'https://c.test/mcp', name: 'notion-2', authorization_token: 'c-token' },
			{ type: 'url', url: 'https://new-host.test/mcp', name: 'synced' },
		]);
		expect(list.tools.map((tool) => tool.mcp_server_name)).toEqual([
			'notion',
			'crm',
			'crm-2',
			'notion-2',
			'synced',
		]);
		expect(list.tools[0]).toEqual({ type: 'mcp_toolset', mcp_server_name: 'notion' });

		expect(mcpServerLabels()).toEqual([
			'Notion',
			'CRM (MCP server "crm")',
			'crm! (MCP server "crm")',
			'Notion (MCP server "notion")',
			'Gone (MCP server "gone")',
			'Moved (MCP server "moved")',
			'Synced (MCP server "synced")',
		]);
	});
});
