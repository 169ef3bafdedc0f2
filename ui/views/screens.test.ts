// The sign-in screen and the terms gate in jsdom, for what a real server cannot be made to do:
// a failing providers or terms request, and Google offered.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import type { ShellRequest, ShellResponse } from '../server';

let shell: FakeShell;
let answers: Record<string, { status: number; body: unknown }>;

async function fakeFetch(request: ShellRequest): Promise<ShellResponse> {
	const route = request.url.replace('http://srv/', '');
	const reply = answers[`${request.method} ${route}`] ?? { status: 500, body: {} };
	return {
		status: reply.status,
		headers: [],
		bytes: async () => new TextEncoder().encode(JSON.stringify(reply.body)),
	};
}

async function show(view: 'SignInScreen' | 'TermsGate') {
	vi.resetModules();
	shell = installFakeShell();
	const client = await import('../server');
	client.configureServerClient({ base: 'http://srv', fetch: fakeFetch });
	const svelte = await import('svelte');
	const account = await import('../stores');
	const component = (await import(`./${view}.svelte`)).default;
	const target = document.createElement('div');
	document.body.append(target);
	svelte.mount(component, { target });
	const settle = async () => {
		for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
		svelte.flushSync();
	};
	await settle();
	const button = (name: string) =>
		[...target.querySelectorAll('button')].find((b) => b.textContent?.trim() === name);
	return { target, account, settle, button };
}

beforeEach(() => {
	localStorage.clear();
	answers = {};
});
afterEach(() => {
	document.body.innerHTML = '';
});

describe('SignInScreen', () => {
	it('offers no Google button when the providers request fails', async () => {
		const { target } = await show('SignInScreen');
		expect(target.querySelector('.google')).toBeNull();
		expect(target.textContent).not.toMatch(/\bor\b/);
	});

	it('asks for the terms first before Google in sign-up mode, and keeps the box across modes', async () => {
		answers['GET v1/auth/providers'] = { status: 200, body: { google: true } };
		const { target, settle, button } = await show('SignInScreen');
		button('New here? Create an account')!.click();
		await settle();
		button('Sign up with Google')!.click();
		await settle();
		expect(target.querySelector('.error')?.textContent).toBe('Accept the terms of use first.');
		expect(shell.argsOf('plugin:opener|open_url')).toEqual([]);

		const box = target.querySelector<HTMLInputElement>('input[type=checkbox]')!;
		box.click();
		button('Already have an account? Sign in')!.click();
		await settle();
		expect(target.querySelector('.error')).toBeNull();
		button('New here? Create an account')!.click();
		await settle();
		expect(target.querySelector<HTMLInputElement>('input[type=checkbox]')!.checked).toBe(true);
	});
});

describe('TermsGate', () => {
	async function pendingGate() {
		const gate = await show('TermsGate');
		gate.account.accountState.user = { email: 'a@b.c', termsVersion: '1' };
		gate.account.accountState.termsVersion = '2';
		await gate.settle();
		return gate;
	}

	it('shows the default heading, "…", the error and a disabled accept when the terms cannot be fetched', async () => {
		answers['GET v1/terms?lang=en'] = { status: 503, body: { error: 'Down for a moment.' } };
		const { target, button, settle, account } = await pendingGate();
		expect(target.querySelector('h2')?.textContent).toBe('Terms of use');
		expect(target.querySelector('.text')?.textContent?.trim()).toBe('…');
		expect(target.querySelector('.error')?.textContent).toBe('Down for a moment.');
		expect(button('I accept')!.disabled).toBe(true);

		button('Sign out')!.click();
		await settle();
		expect(account.accountState.user).toBeNull();
		expect(target.querySelector('.backdrop')).toBeNull();
	});

	it('accepts a document without title or sections, and fetches it again after a failed accept', async () => {
		answers['GET v1/terms?lang=en'] = { status: 200, body: { version: '2' } };
		answers['POST v1/terms/accept'] = { status: 409, body: { error: 'The terms changed.' } };
		const { target, button, settle, account } = await pendingGate();
		expect(target.querySelector('h2')?.textContent).toBe('Terms of use');
		expect(button('I accept')!.disabled).toBe(false);

		answers['GET v1/terms?lang=en'] = {
			status: 200,
			body: { title: 'New terms', sections: [['A', ['b']], null] },
		};
		button('I accept')!.click();
		await settle();
		expect(target.querySelector('.error')?.textContent).toBe('The terms changed.');
		expect(target.querySelector('h2')?.textContent).toBe('New terms');
		expect(target.querySelector('.text p')?.textContent).toBe('b');

		answers['POST v1/terms/accept'] = { status: 200, body: {} };
		button('I accept')!.click();
		await settle();
		expect(account.termsPending()).toBe(false);
		expect(target.querySelector('.backdrop')).toBeNull();
	});
});
