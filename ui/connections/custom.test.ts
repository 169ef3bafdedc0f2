// The user's own connections: adding one, web API headers, and the stored and legacy lists.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../bridge';
import { makeBot, team } from '../stores';
import type { FakeShell } from '../test/fake-shell';
import {
	addCustomConnection,
	apiAuthFor,
	removeCustomConnection,
	type NewConnection,
} from './custom';
import { refreshConnections } from './refresh';
import {
	connectionHost,
	connectionsState,
	loadCustomConnections,
	setConnectionSecret,
	type CustomConnection,
} from './store.svelte';
import {
	failure,
	freshPage,
	serveAuthorization,
	serverPool,
	type ShellWorld,
} from '../test/fake-world';

let shell: FakeShell;
let world: ShellWorld;
const pool = serverPool();

function sshAnswers(stdout: string, stderr = '') {
	shell.answer('ssh_run', () => ({ code: 0, stdout, stderr, timed_out: false }));
}

const stored = () =>
	JSON.parse(localStorage.getItem('customConnections') ?? 'null') as CustomConnection[];

beforeEach(() => {
	({ shell, world } = freshPage());
});

afterEach(async () => {
	await pool.closeAll();
});

describe('adding a connection', () => {
	const ssh = (url: string): NewConnection => ({ kind: 'ssh', name: 'Box', url });

	it.each([
		{
			fields: { kind: 'api', name: '  ', url: 'https://x.test' },
			en: 'Give the connection a name.',
			is: 'Gefðu tengingunni nafn.',
		},
		{
			fields: { kind: 'api', name: 'VPS', url: 'https://x.test' },
			en: 'A connection with that name already exists.',
			is: 'Tenging með þessu nafni er þegar til.',
		},
		{
			fields: { kind: 'ssh', name: 'vps ', url: 'me@host' },
			en: 'A connection with that name already exists.',
			is: 'Tenging með þessu nafni er þegar til.',
		},
		{
			fields: { kind: 'mcp', name: 'Web', url: 'http://x.test' },
			en: 'The address must start with https://',
			is: 'Slóðin verður að byrja á https://',
		},
		{
			fields: { kind: 'ssh', name: 'Box', url: 'host-only' },
			en: 'Write the server as user@host, e.g. deploy@server.example.com',
			is: 'Skrifaðu þjóninn sem notandi@hýsill, t.d. deploy@server.example.com',
		},
		{
			fields: { kind: 'ssh', name: 'Box', url: 'me@host/x' },
			en: 'Write the server as user@host, e.g. deploy@server.example.com',
			is: 'Skrifaðu þjóninn sem notandi@hýsill, t.d. deploy@server.example.com',
		},
	] as { fields: NewConnection; en: string; is: string }[])(
		'refuses $fields.kind "$fields.name" "$fields.url"',
		async ({ fields, en, is }) => {
			connectionsState.custom = [{ id: 'v', name: 'vps', kind: 'ssh', url: 'a@b', headerName: '' }];
			for (const [lang, text] of [
				['en', en],
				['is', is],
			] as const) {
				setLanguage(lang);
				expect(await failure(addCustomConnection(fields, 'secret'))).toBe(text);
			}
			expect(connectionsState.custom).toHaveLength(1);
			expect(shell.argsOf('ssh_run')).toEqual([]);
			expect(shell.argsOf('secret_set')).toEqual([]);
		},
	);

	it.each([
		{ url: ' deploy@host.test ', user: 'deploy', host: 'host.test', port: 22 },
		{ url: 'deploy@host.test:2222', user: 'deploy', host: 'host.test', port: 2222 },
		{ url: 'a.b_c-d@[2001:db8::1]:22', user: 'a.b_c-d', host: '[2001:db8::1]', port: 22 },
	])('reads $url as $user at $host port $port and tests it', async ({ url, user, host, port }) => {
		sshAnswers('tolvy-ok\n');
		await addCustomConnection({ ...ssh(url), identity: ' ~/.ssh/key ' }, '');
		expect(shell.argsOf('ssh_run')).toEqual([
			{
				target: { host, user, port, identity: '~/.ssh/key' },
				command: 'echo tolvy-ok',
				timeout: 20,
			},
		]);
		expect(stored()).toEqual([
			expect.objectContaining({
				kind: 'ssh',
				name: 'Box',
				url: url.trim(),
				user,
				host,
				port,
				confirm: true,
				headerName: '',
				identity: '~/.ssh/key',
			}),
		]);
		expect(shell.argsOf('secret_set')).toEqual([]);
	});

	it('adds no SSH server whose test did not print the mark, and says why', async () => {
		for (const [stderr, reason] of [
			['  Permission denied (publickey).\n', 'Permission denied (publickey).'],
			['', 'no answer'],
			['x'.repeat(400), 'x'.repeat(300)],
		]) {
			sshAnswers('', stderr);
			expect(await failure(addCustomConnection(ssh('me@h.test'), ''))).toBe(
				`Couldn't sign in to me@h.test: ${reason}. Tolvy signs in with your SSH key (e.g. ~/.ssh/id_ed25519); passwords aren't supported.`,
			);
		}
		shell.reject('ssh_run', 'ssh client not found');
		expect(await failure(addCustomConnection(ssh('me@h.test'), ''))).toBe('ssh client not found');
		expect(connectionsState.custom).toEqual([]);
	});

	it('stores a web API secret in the credential store, never in the list', async () => {
		await addCustomConnection(
			{ kind: 'api', name: ' Shop ', url: 'HTTPS://Shop.test/api', headerName: ' X-Key ' },
			'k-1',
		);
		const [connection] = stored();
		expect(connection).toMatchObject({
			name: 'Shop',
			kind: 'api',
			url: 'HTTPS://Shop.test/api',
			headerName: 'X-Key',
		});
		expect(connection).not.toHaveProperty('identity');
		expect(JSON.stringify(stored())).not.toContain('k-1');
		expect(world.secrets.get(`custom.${connection!.id}`)).toBe('k-1');
	});

	it('adds nothing and says so when the keyring drops the secret', async () => {
		shell.answer('secret_set', () => null);
		const fields: NewConnection = { kind: 'api', name: 'Shop', url: 'https://shop.test' };
		expect(await failure(addCustomConnection(fields, 'k-1'))).toBe(
			"Couldn't store the key in the keyring",
		);
		setLanguage('is');
		expect(await failure(addCustomConnection(fields, 'k-1'))).toBe(
			'Ekki tókst að geyma lykilinn í lyklakippunni',
		);
		expect(connectionsState.custom).toEqual([]);
		expect(localStorage.getItem('connectionSecretHosts')).toBe('{}');
	});

	it('signs a tokenless remote tool server in when it offers OAuth, and adds it plainly when not', async () => {
		const [plain, secured, closed] = await Promise.all([pool.start(), pool.start(), pool.start()]);
		// The form wants https; the fake servers speak plain http on loopback.
		const https = (origin: string) => origin.replace('http://', 'https://');
		serveAuthorization(secured, { origin: https(secured.origin) });
		serveAuthorization(closed, { registration: false, origin: https(closed.origin) });
		world.route = (url) => url.replace('https://', 'http://');

		await addCustomConnection({ kind: 'mcp', name: 'Plain', url: https(plain.origin) }, '');
		await addCustomConnection({ kind: 'mcp', name: 'Secured', url: https(secured.origin) }, '');
		expect(
			await failure(
				addCustomConnection({ kind: 'mcp', name: 'Closed', url: https(closed.origin) }, ''),
			),
		).toBe("Closed doesn't support automatic app registration yet.");

		const [first, second] = stored();
		expect(stored()).toHaveLength(2);
		expect(first).not.toHaveProperty('oauth');
		expect(world.secrets.get(`custom.${first!.id}`)).toBeUndefined();
		expect(second).toMatchObject({ name: 'Secured', oauth: true });
		expect(JSON.parse(world.secrets.get(`mcp.${second!.id}`)!)).toMatchObject({
			access: 'access-1',
		});
	});

	it('forgets both credentials of a removed connection', async () => {
		await addCustomConnection({ kind: 'api', name: 'A', url: 'https://a.test' }, 'secret');
		const id = connectionsState.custom[0]!.id;
		await removeCustomConnection(id);
		expect(world.secrets.get(`custom.${id}`)).toBe('');
		expect(world.secrets.get(`mcp.${id}`)).toBe('');
		expect(stored()).toEqual([]);
	});
});

describe('web API headers', () => {
	beforeEach(async () => {
		connectionsState.custom = [
			{ id: 'a', name: 'Shop', kind: 'api', url: 'https://Shop.test/v1', headerName: '' },
			{ id: 'b', name: 'Other', kind: 'api', url: 'other.test', headerName: 'X-Key' },
			{ id: 'c', name: 'Bare', kind: 'api', url: 'https://bare.test', headerName: '' },
		];
		await setConnectionSecret('a', 'https://shop.test', 'Bearer a');
		await setConnectionSecret('b', 'https://other.test', 'b');
	});

	it.each([
		['https://shop.test/x', { name: 'Shop', headers: { Authorization: 'Bearer a' } }],
		['https://eu.api.SHOP.test/x', { name: 'Shop', headers: { Authorization: 'Bearer a' } }],
		['https://other.test/', { name: 'Other', headers: { 'X-Key': 'b' } }],
		['https://bare.test/', { name: 'Bare', headers: {} }],
		['https://myshop.test/', null],
		['https://shop.test.evil.test/', null],
	])('%s', async (url, expected) => {
		expect(await apiAuthFor(new URL(url))).toEqual(expected);
	});

	it('never sends a secret to a host the connection was moved to', async () => {
		connectionsState.custom[0]!.url = 'https://elsewhere.test';
		expect(await apiAuthFor(new URL('https://elsewhere.test/'))).toEqual({
			name: 'Shop',
			headers: {},
		});
	});

	it.each([
		['https://A.test:8443/x', 'a.test'],
		['b.test/path', 'b.test'],
		['http://[bad', 'http://[bad'],
	])('the host of %s is %s', (text, host) => {
		expect(connectionHost(text)).toBe(host);
	});
});

describe('stored list and legacy connections', () => {
	it('normalises a malformed stored list', () => {
		for (const [text, names] of [
			['not json', []],
			['{"a":1}', []],
			[
				JSON.stringify([
					null,
					7,
					{ name: 'no id', kind: 'api', url: 'https://x' },
					{ id: 'k', name: 'bad kind', kind: 'ftp', url: 'x' },
					{ id: 's', name: 'Box', kind: 'ssh', url: 'a@b', port: 'x', confirm: 'no' },
					{ id: 'w', name: 'Web', kind: 'api', url: 'https://w.test' },
				]),
				['Box', 'Web'],
			],
		] as const) {
			localStorage.setItem('customConnections', text);
			const list = loadCustomConnections();
			expect(list.map((connection) => connection.name)).toEqual(names);
			if (list.length) {
				expect(list[0]).toMatchObject({ port: 22, confirm: true, headerName: '', identity: '' });
				expect(list[1]).toMatchObject({ headerName: '' });
			}
		}
	});

	it('moves per-bot servers and APIs into the list with their secrets and empties the bots', async () => {
		connectionsState.custom = [
			{ id: 'old', name: 'Known', kind: 'mcp', url: 'https://known.test/mcp', headerName: '' },
		];
		const first = makeBot('One', '🙂', '#000', '');
		first.mcpServers = [
			{ name: 'Known again', url: 'https://known.test/mcp', token: 't0' },
			{ url: 'https://tools.test:8443/mcp', token: 't1' },
			{ name: 'Broken', url: 'not an address', token: 't2' },
			{ name: 'No url' },
		];
		first.apis = [{ domain: 'api.test', headerName: 'X-Key', headerValue: 'v1' }];
		const second = makeBot('Two', '🙂', '#000', '');
		second.apis = [{ domain: 'https://API.test/v2' }, { domain: 'http://plain.test' }];
		const third = makeBot('Three', '🙂', '#000', '');
		team.bots = [first, second, third];
		world.secrets.set('mcp.linear', '{"access":"x"}');

		await refreshConnections();

		const list = stored();
		expect(
			list.map(({ name, kind, url, headerName }) => ({ name, kind, url, headerName })),
		).toEqual([
			{ name: 'Known', kind: 'mcp', url: 'https://known.test/mcp', headerName: '' },
			{ name: 'tools.test:8443', kind: 'mcp', url: 'https://tools.test:8443/mcp', headerName: '' },
			{ name: 'api.test', kind: 'api', url: 'https://api.test', headerName: 'X-Key' },
			{ name: 'http://plain.test', kind: 'api', url: 'http://plain.test', headerName: '' },
		]);
		expect(world.secrets.get(`custom.${list[1]!.id}`)).toBe('t1');
		expect(await apiAuthFor(new URL('https://api.test/'))).toEqual({
			name: 'api.test',
			headers: { 'X-Key': 'v1' },
		});
		const bots = JSON.parse(localStorage.getItem('bots')!) as Record<string, unknown>[];
		expect(bots.map((bot) => [bot.mcpServers, bot.apis])).toEqual([
			[[], []],
			[[], []],
			[undefined, undefined],
		]);
		expect(connectionsState.connected).toEqual(['linear']);

		// Nothing left to move: the list is not rewritten.
		localStorage.removeItem('customConnections');
		await refreshConnections();
		expect(localStorage.getItem('customConnections')).toBeNull();
	});

	it('keeps what moved when a secret cannot be stored, and moves only the rest next time', async () => {
		const bot = makeBot('One', '🙂', '#000', '');
		bot.mcpServers = [
			{ url: 'https://a.test/mcp', token: 'ta' },
			{ url: 'https://b.test/mcp', token: 'tb' },
		];
		team.bots = [bot];
		let locked = true;
		shell.answer('secret_set', ({ account, value }: Record<string, unknown>) => {
			if (locked && value === 'tb') throw new Error('credential store locked');
			world.secrets.set(account as string, value as string);
			return null;
		});
		await expect(refreshConnections()).rejects.toThrow('credential store locked');
		const kept = stored();
		expect(kept.map((connection) => connection.url)).toEqual(['https://a.test/mcp']);
		expect(world.secrets.get(`custom.${kept[0]!.id}`)).toBe('ta');

		locked = false;
		await refreshConnections();
		expect(stored().map((connection) => connection.url)).toEqual([
			'https://a.test/mcp',
			'https://b.test/mcp',
		]);
		expect(JSON.parse(localStorage.getItem('bots')!)[0].mcpServers).toEqual([]);
	});
});
