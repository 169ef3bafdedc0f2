// @vitest-environment jsdom
// The tickets view against a real tolvy-server: a user opens a ticket, support answers and
// closes it, the user's poll counts the reply and the user reads it. The view is not part of the
// built page's layout yet, so it is mounted here with the page's own modules.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../fake-shell';
import { fetchFrom, register, until } from './mounted';
import { startProductServer, type ProductServer } from './product-server';

let server: ProductServer;
let shell: FakeShell;
let token = '';

beforeAll(async () => {
	server = await startProductServer();
}, 60_000);

afterAll(async () => {
	await server?.stop();
});

describe('the tickets view against the server', () => {
	it('carries a ticket from the user to support and the reply back, with the unread count', async () => {
		const ada = await register(server, 'ada@example.com');
		const boss = await register(server, 'boss@example.com');
		server.sql("UPDATE users SET role = 'admin' WHERE email = 'boss@example.com'");

		shell = installFakeShell();
		shell.answer('secret_get', () => token);
		shell.answer('plugin:app|version', '0.4.1');
		shell.answer('plugin:notification|is_permission_granted', true);
		const { configureServerClient, resetServerClient } = await import('../../server');
		configureServerClient({ base: 'http://127.0.0.1:8787', fetch: fetchFrom(() => server) });
		const { mount, unmount, flushSync } = await import('svelte');
		const { default: TicketsView } = await import('../../views/support/TicketsView.svelte');
		const { accountState } = await import('../../stores');
		const { pollTickets, ticketState } = await import('../../views/support/tickets.svelte');
		const { setLanguage } = await import('../../bridge');

		const open = (admin: boolean) => {
			const target = document.createElement('div');
			document.body.replaceChildren(target);
			return mount(TicketsView, { target, props: { admin } });
		};
		const text = () => document.body.textContent ?? '';
		const button = (label: string) => {
			const found = [...document.querySelectorAll('button')].find((b) =>
				b.textContent?.trim().endsWith(label),
			);
			if (!found) throw new Error(`no button ${label}`);
			return found;
		};
		const type = (element: HTMLInputElement | HTMLTextAreaElement, value: string) => {
			element.value = value;
			element.dispatchEvent(new Event('input', { bubbles: true }));
			flushSync();
		};
		const signIn = (value: string, email: string) => {
			token = value;
			resetServerClient();
			accountState.user = { email, role: email.startsWith('boss') ? 'admin' : 'user' };
		};

		signIn(ada, 'ada@example.com');
		let view = open(false);
		await until(() => text().includes("You haven't sent any tickets."), 'the empty list');
		button('New ticket').click();
		flushSync();
		type(document.querySelector('input')!, '  Voice is silent ');
		type(document.querySelector('textarea')!, 'Nothing is read aloud since the update.');
		// Enabled once the list's load is over.
		await until(() => !button('Send ticket').disabled, 'the send button');
		button('Send ticket').click();
		await until(() => text().includes('Nothing is read aloud'), 'the new thread');
		expect(text()).toContain('Voice is silent');
		expect(text()).toContain('· Open');
		unmount(view);

		signIn(boss, 'boss@example.com');
		view = open(true);
		await until(() => text().includes('ada@example.com'), "support's list");
		expect(ticketState.adminOpen).toBe(1);
		document.querySelector<HTMLButtonElement>('button.ticket')!.click();
		await until(() => text().includes('version: 0.4.1'), 'the details line');
		type(document.querySelector('textarea')!, 'Fixed on our side: try again.');
		await until(() => !button('Reply and close').disabled, 'the reply button');
		button('Reply and close').click();
		await until(() => text().includes('Fixed on our side'), 'the answer');
		expect(text()).toContain('Reopen');
		unmount(view);

		signIn(ada, 'ada@example.com');
		await pollTickets();
		expect(ticketState.unread).toBe(1);
		expect(shell.argsOf('plugin:notification|notify')).toHaveLength(1);

		setLanguage('is');
		view = open(false);
		await until(() => document.querySelector('.dot') !== null, 'the unread mark');
		expect(document.querySelector('.pill')?.textContent).toBe('Lokað');
		document.querySelector<HTMLButtonElement>('button.ticket')!.click();
		await until(() => text().includes('Þjónusta Tolvy'), 'the reply in the thread');
		expect(text()).toContain('Þessum miða er lokað. Búðu til nýjan ef þig vantar meiri aðstoð.');
		expect(document.querySelector('textarea')).toBeNull();
		// Opening it marks it read; the list loaded after it says so.
		await until(() => ticketState.unread === 0, 'the read mark');
		unmount(view);
	}, 120_000);
});
