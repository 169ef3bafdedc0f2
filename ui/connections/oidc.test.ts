// Sign-in to a remote tool server whose authorization server is a real OpenID Connect provider
// on loopback: an issuer with a path, open registration, PKCE, resource indicators, refresh
// tokens that rotate only with offline_access (asked with consent), and its own interaction
// pages, which the test's browser goes through with their cookies.
import { createServer, type IncomingMessage, type Server, type ServerResponse } from 'node:http';
import type { AddressInfo } from 'node:net';
import Provider from 'oidc-provider';
import { afterAll, beforeAll, beforeEach, describe, expect, it, vi } from 'vitest';
import { connectionsState } from './store.svelte';
import { mcpAccessToken, signInMcp, type McpTokenRecord } from './oauth';
import {
	freshPage,
	startHttpServer,
	type FakeHttpServer,
	type ShellWorld,
} from '../test/fake-world';

const TENANT = '/tenant';
const SCOPE = 'mcp:tools';

let web: Server;
let provider: InstanceType<typeof Provider>;
let issuer: string;
let resourceServer: FakeHttpServer;
let resource: string;
let world: ShellWorld;

/** The interaction the user goes through in the browser: signs in as Ada and allows all asked. */
async function interact(req: IncomingMessage, res: ServerResponse) {
	const details = await provider.interactionDetails(req, res);
	const grant = new provider.Grant({ accountId: 'ada', clientId: details.params.client_id });
	const asked = String(details.params.scope ?? '').split(' ');
	grant.addOIDCScope(
		asked.filter((scope) => scope === 'openid' || scope === 'offline_access').join(' '),
	);
	grant.addResourceScope(resource, SCOPE);
	await provider.interactionFinished(
		req,
		res,
		{ login: { accountId: 'ada' }, consent: { grantId: await grant.save() } },
		{ mergeWithLastSubmission: false },
	);
}

beforeAll(async () => {
	resourceServer = await startHttpServer();
	resource = `${resourceServer.origin}/mcp`;
	web = createServer();
	await new Promise<void>((resolve) => web.listen(0, '127.0.0.1', resolve));
	issuer = `http://127.0.0.1:${(web.address() as AddressInfo).port}${TENANT}`;
	provider = new Provider(issuer, {
		clients: [],
		scopes: ['openid', 'offline_access'],
		findAccount: (_: unknown, sub: string) => ({ accountId: sub, claims: () => ({ sub }) }),
		interactions: {
			url: (_: unknown, interaction: { uid: string }) => `${TENANT}/interaction/${interaction.uid}`,
		},
		cookies: { keys: ['a test key'] },
		ttl: { Interaction: 600, Session: 600, Grant: 600, AccessToken: 3600, RefreshToken: 3600 },
		features: {
			devInteractions: { enabled: false },
			registration: { enabled: true },
			resourceIndicators: {
				enabled: true,
				defaultResource: () => undefined,
				useGrantedResource: () => true,
				getResourceServerInfo: (_: unknown, indicator: string) => {
					if (indicator !== resource) throw new Error(`unknown resource ${indicator}`);
					return {
						scope: SCOPE,
						audience: resource,
						accessTokenTTL: 3600,
						accessTokenFormat: 'opaque',
					};
				},
			},
		},
	});
	const handle = provider.callback();
	// The provider serves under its issuer's path; anything else on this origin is not found.
	web.on('request', (req: IncomingMessage, res: ServerResponse) => {
		const url = req.url ?? '/';
		if (!url.startsWith(`${TENANT}/`)) return void res.writeHead(404).end();
		if (url.startsWith(`${TENANT}/interaction/`)) {
			interact(req, res).catch((error: unknown) => res.writeHead(500).end(String(error)));
			return;
		}
		(req as IncomingMessage & { originalUrl: string }).originalUrl = url;
		req.url = url.slice(TENANT.length);
		handle(req, res);
	});
}, 30_000);

/** The tool server names itself and the provider, and lists the scopes it wants. */
function listScopes(scopes: string[]) {
	resourceServer.routes.set('GET /.well-known/oauth-protected-resource/mcp', () => ({
		body: { resource, authorization_servers: [issuer], scopes_supported: scopes },
	}));
}

afterAll(async () => {
	await new Promise((resolve) => web?.close(resolve));
	await resourceServer?.close();
});

/** A browser: follows redirects with the cookies each site set, up to the loopback callback. */
function browser(world: ShellWorld) {
	world.browse = async (start) => {
		const cookies = new Map<string, string>();
		let url = start;
		for (let hop = 0; hop < 12; hop++) {
			const at = new URL(url);
			if (at.pathname === '/callback' && at.origin !== new URL(issuer).origin) {
				world.callback(Number(at.port), Object.fromEntries(at.searchParams));
				return;
			}
			const cookie = [...cookies].map(([name, value]) => `${name}=${value}`).join('; ');
			const answer = await fetch(url, { redirect: 'manual', headers: { cookie } });
			for (const line of answer.headers.getSetCookie()) {
				const pair = line.split(';')[0]!;
				const split = pair.indexOf('=');
				const [name, value] = [pair.slice(0, split), pair.slice(split + 1)];
				if (value === '') cookies.delete(name);
				else cookies.set(name, value);
			}
			const location = answer.headers.get('location');
			if (!location)
				throw new Error(`the browser stopped at ${url}: ${answer.status} ${await answer.text()}`);
			url = new URL(location, url).href;
		}
		throw new Error('too many redirects');
	};
}

const record = () => JSON.parse(world.secrets.get('mcp.c1') ?? 'null') as McpTokenRecord | null;
const expireSoon = () => {
	const stored = record()!;
	world.secrets.set('mcp.c1', JSON.stringify({ ...stored, expires: Date.now() / 1000 + 10 }));
};
/** What the provider says of an access token: for this resource, still valid. */
async function validAt(token: string | null): Promise<boolean> {
	const found = token ? await provider.AccessToken.find(token) : undefined;
	return !!found && found.aud === resource && !found.isExpired;
}

beforeEach(() => {
	({ world } = freshPage());
	browser(world);
	connectionsState.custom = [
		{ id: 'c1', name: 'Tools', kind: 'mcp', url: resource, headerName: '', oauth: true },
	];
});

describe('sign-in against an OpenID Connect provider', () => {
	it('signs in, renews with rotation once for requests at once, and drops a deleted client', async () => {
		listScopes([SCOPE, 'offline_access']);
		await signInMcp({ id: 'c1', name: 'Tools', url: resource });
		const signedIn = record()!;
		expect(signedIn).toMatchObject({ resource, tokenEndpoint: `${issuer}/token` });
		// offline_access, asked with consent, brought a refresh token.
		expect(signedIn.refresh).toEqual(expect.any(String));
		expect(await validAt(signedIn.access)).toBe(true);
		const client = await provider.Client.find(signedIn.clientId);
		expect(client?.applicationType).toBe('native');

		expireSoon();
		const tokens = await Promise.all([mcpAccessToken('c1'), mcpAccessToken('c1')]);
		expect(tokens[0]).toBe(tokens[1]);
		expect(tokens[0]).not.toBe(signedIn.access);
		expect(await validAt(tokens[0])).toBe(true);
		expect(record()!.refresh).not.toBe(signedIn.refresh);

		// The provider forgets the client: the renewal's invalid_client ends the sign-in.
		await provider.Client.adapter.destroy(signedIn.clientId);
		expireSoon();
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(world.secrets.get('mcp.c1')).toBe('');
		logged.mockRestore();
	});

	it("asks offline_access beside the resource's own scopes, and never hands on an expired token it cannot renew", async () => {
		// The resource lists only its own scope; the provider offers offline_access.
		listScopes([SCOPE]);
		await signInMcp({ id: 'c1', name: 'Tools', url: resource });
		const signedIn = record()!;
		expect(signedIn.refresh).toEqual(expect.any(String));
		const { refresh: _, ...once } = signedIn;
		world.secrets.set('mcp.c1', JSON.stringify(once));
		expect(await mcpAccessToken('c1')).toBe(signedIn.access);
		world.secrets.set('mcp.c1', JSON.stringify({ ...once, expires: Date.now() / 1000 - 1 }));
		expect(await mcpAccessToken('c1')).toBeNull();
		expect(connectionsState.custom).toHaveLength(1);
		expect(world.secrets.get('mcp.c1')).toBe('');
	});
});
