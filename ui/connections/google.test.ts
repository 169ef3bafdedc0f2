// The user's Google accounts: the status from the product server, connecting and disconnecting.
import { afterEach, beforeEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../bridge';
import { configureServerClient, resetServerClient, shellFetch } from '../server';
import { accountState, emptyGoogleStatus, loadAccount } from '../stores';
import { installFakeShell } from '../test/fake-shell';
import {
	configureGooglePoll,
	connectGoogle,
	disconnectGoogleAccount,
	disconnectGoogleService,
	refreshGoogleStatus,
} from './google';
import {
	startHttpServer,
	wireShell,
	type FakeHttpServer,
	type ShellWorld,
} from '../test/fake-world';
import { installConnections } from '.';

const ALL = ['gmail', 'calendar', 'drive', 'docs', 'sheets', 'slides', 'contacts', 'tasks'];

let server: FakeHttpServer;
let world: ShellWorld;
let status: unknown;

beforeEach(async () => {
	const shell = installFakeShell();
	world = wireShell(shell);
	world.secrets.set('session', 'tok');
	world.browse = async () => {};
	server = await startHttpServer();
	resetServerClient();
	configureServerClient({ base: server.origin, fetch: shellFetch });
	setLanguage('en');
	configureGooglePoll(1);
	accountState.user = { email: 'a@x.test' };
	accountState.google = emptyGoogleStatus();
	status = { configured: true, accounts: [] };
	server.routes.set('GET /v1/google/status', () => ({ body: status }));
});

afterEach(async () => {
	await server.close();
});

describe('Google status', () => {
	it.each([
		{
			name: 'accounts as the server lists them',
			answer: {
				configured: true,
				accounts: [{ id: 'g-1', email: 'a@x.test', services: ['gmail'] }, { email: 'no id' }, null],
				services: ['gmail', 'drive'],
			},
			expected: {
				configured: true,
				connected: true,
				accounts: [{ id: 'g-1', email: 'a@x.test', services: ['gmail'] }],
				services: ['gmail', 'drive'],
			},
		},
		{
			name: 'an older server with one account',
			answer: { configured: 1, connected: true, email: 'old@x.test' },
			expected: {
				configured: true,
				connected: true,
				accounts: [{ id: 0, email: 'old@x.test', services: ALL }],
				services: ALL,
			},
		},
		{
			name: 'an older server that names no address',
			answer: { connected: true },
			expected: {
				configured: false,
				connected: true,
				accounts: [{ id: 0, email: 'Google', services: ALL }],
				services: ALL,
			},
		},
		{
			name: 'an empty account list whatever connected says',
			answer: { configured: true, connected: true, accounts: [], services: [] },
			expected: { configured: true, connected: false, accounts: [], services: [] },
		},
	])('$name', async ({ answer, expected }) => {
		status = answer;
		await refreshGoogleStatus();
		expect(accountState.google).toEqual(expected);
	});

	it('keeps the status when the server fails, answers nonsense, or the user signed out meanwhile', async () => {
		status = { configured: true, connected: true };
		await refreshGoogleStatus();
		const kept = JSON.parse(JSON.stringify(accountState.google)) as unknown;

		server.routes.set('GET /v1/google/status', () => ({ status: 500, body: { error: 'down' } }));
		await refreshGoogleStatus();
		server.routes.set('GET /v1/google/status', () => ({ raw: '[1,2]' }));
		await refreshGoogleStatus();
		expect(accountState.google).toEqual(kept);

		server.routes.set('GET /v1/google/status', () => {
			accountState.user = null;
			accountState.google = emptyGoogleStatus();
			return { body: { configured: true, connected: true, email: 'a@x.test' } };
		});
		await refreshGoogleStatus();
		expect(accountState.google).toEqual(emptyGoogleStatus());
	});

	it('is filled when the account loads once the connections are installed', async () => {
		installConnections();
		server.routes.set('GET /v1/me', () => ({ body: { user: { email: 'a@x.test' } } }));
		server.routes.set('GET /v1/config', () => ({ body: {} }));
		status = { configured: true, accounts: [{ id: 5, email: 'a@x.test', services: [] }] };
		await loadAccount();
		expect(accountState.google.accounts).toEqual([{ id: 5, email: 'a@x.test', services: [] }]);
	});
});

describe('connecting and disconnecting', () => {
	it('opens the consent page and waits for the accounts to change', async () => {
		let polls = 0;
		server.routes.set('POST /v1/google/start', ({ json }) => ({
			body: {
				url: `https://accounts.test/consent?for=${(json as { services: string[] }).services}`,
			},
		}));
		server.routes.set('GET /v1/google/status', () => {
			polls += 1;
			const services = polls >= 3 ? ['gmail', 'drive'] : ['gmail'];
			return { body: { configured: true, accounts: [{ id: 1, email: 'a@x.test', services }] } };
		});
		await refreshGoogleStatus();
		polls = 0;

		await connectGoogle(['drive']);
		expect(world.opened).toEqual(['https://accounts.test/consent?for=drive']);
		expect(polls).toBe(3);
		expect(accountState.google.accounts[0]!.services).toEqual(['gmail', 'drive']);
	});

	it('ends quietly after 90 polls, or when the user signs out', async () => {
		let polls = 0;
		server.routes.set('POST /v1/google/start', () => ({
			body: { url: 'https://accounts.test/c' },
		}));
		server.routes.set('GET /v1/google/status', () => {
			polls += 1;
			return { body: status };
		});
		await expect(connectGoogle(['gmail'])).resolves.toBeUndefined();
		expect(polls).toBe(90);

		polls = 0;
		server.routes.set('GET /v1/google/status', () => {
			polls += 1;
			if (polls === 2) accountState.user = null;
			return { body: status };
		});
		await connectGoogle(['gmail']);
		expect(polls).toBe(2);
	});

	it('fails with the server text when the start fails', async () => {
		server.routes.set('POST /v1/google/start', () => ({
			status: 503,
			body: { error: 'Google is not set up.' },
		}));
		await expect(connectGoogle(['gmail'])).rejects.toThrow('Google is not set up.');
		server.routes.set('POST /v1/google/start', () => ({ body: {} }));
		await expect(connectGoogle(['gmail'])).rejects.toThrow(
			"Google sign-in couldn't start. Try again.",
		);
		expect(world.opened).toEqual([]);
	});

	it.each([
		{ run: () => disconnectGoogleAccount(0), route: 'DELETE /v1/google' },
		{ run: () => disconnectGoogleAccount(undefined), route: 'DELETE /v1/google' },
		{ run: () => disconnectGoogleAccount('a/b c'), route: 'DELETE /v1/google/accounts/a%2Fb%20c' },
		{
			run: () => disconnectGoogleService(0, 'gmail'),
			route: 'DELETE /v1/google/accounts/0/services/gmail',
		},
	])('sends $route, then refreshes', async ({ run, route }) => {
		server.routes.set(route, () => ({ body: {} }));
		status = { configured: true, accounts: [{ id: 2, email: 'b@x.test', services: [] }] };
		await run();
		expect(server.log).toEqual([route, 'GET /v1/google/status']);
		expect(accountState.google.accounts).toHaveLength(1);
	});

	it('keeps the status when a disconnect fails', async () => {
		server.routes.set('DELETE /v1/google/accounts/7', () => ({
			status: 500,
			body: { error: 'Nope.' },
		}));
		await expect(disconnectGoogleAccount(7)).rejects.toThrow('Nope.');
		expect(server.log).toEqual(['DELETE /v1/google/accounts/7']);
	});
});
