// @vitest-environment jsdom
// The administrators' console against a real tolvy-server: an administrator sets a key (never
// shown again), edits a price and shares a bot, and another user's configuration shows both. The
// console is not part of the built page's layout yet, so it is mounted here with the page's own
// modules.
import { afterAll, beforeAll, describe, expect, it } from 'vitest';
import { installFakeShell } from '../fake-shell';
import { fetchFrom, register, until } from './mounted';
import { startProductServer, type ProductServer } from './product-server';

let server: ProductServer;

beforeAll(async () => {
	server = await startProductServer();
}, 60_000);

afterAll(async () => {
	await server?.stop();
});

describe('the administrators’ console against the server', () => {
	it('sets a key, a price and a shared bot that another user then receives', async () => {
		const ada = await register(server, 'ada@example.com');
		const boss = await register(server, 'boss@example.com');
		server.sql("UPDATE users SET role = 'admin' WHERE email = 'boss@example.com'");

		const shell = installFakeShell();
		shell.answer('secret_get', () => boss);
		const { configureServerClient } = await import('../../server');
		configureServerClient({ base: 'http://127.0.0.1:8787', fetch: fetchFrom(() => server) });
		const { mount, unmount, flushSync } = await import('svelte');
		const { default: AdminConsole } = await import('../../views/admin/AdminConsole.svelte');
		const { team } = await import('../../stores');
		const { setLanguage } = await import('../../bridge');

		const text = () => document.body.textContent ?? '';
		const button = (label: string) => {
			const found = [...document.querySelectorAll('button')].find(
				(b) => b.textContent?.trim() === label,
			);
			if (!found) throw new Error(`no button ${label}`);
			return found;
		};
		const change = (
			element: HTMLInputElement | HTMLSelectElement,
			value: string,
			event: string,
		) => {
			element.value = value;
			element.dispatchEvent(new Event(event, { bubbles: true }));
			flushSync();
		};

		const target = document.createElement('div');
		document.body.replaceChildren(target);
		let view = mount(AdminConsole, { target });
		await until(() => text().includes('Server version'), 'the status');
		expect(text()).toContain('✗ anthropic');
		// The users come last of the five loads.
		button('Users').click();
		await until(() => text().includes('ada@example.com'), 'the users');

		button('Keys').click();
		flushSync();
		const secret = 'sk-ant-admin-test-4242';
		const field = document.querySelector<HTMLInputElement>('input[type=password]')!;
		expect(field.placeholder).toBe('not set');
		change(field, `${secret}\n`, 'input');
		button('Save keys').click();
		await until(() => text().includes('Saved'), 'the saved keys');
		expect(field.value).toBe('');
		expect(field.placeholder).toBe('set');
		expect(document.body.innerHTML).not.toContain(secret);
		const keys = await server.call('v1/admin/secrets', undefined, boss);
		expect(keys.body).toEqual({ anthropic: 'set' });
		expect(server.sql('SELECT value FROM server_secrets')).not.toContain(secret);

		button('Pricing').click();
		flushSync();
		const price = document.querySelector<HTMLInputElement>('input[step="0.01"]')!;
		change(price, '12.5', 'change');
		expect(price.value).toBe('12.50');

		button('Bots').click();
		flushSync();
		const own = team.bots[0]!;
		change(document.querySelector<HTMLSelectElement>('select')!, own.id, 'change');
		expect(document.querySelector<HTMLSelectElement>('select')!.value).toBe('');
		expect(text()).toContain(`${own.symbol} ${own.name}`);
		button('Save for all users').click();
		await until(() => text().includes('Saved — applies to everyone'), 'the saved configuration');

		const seen = await server.call('v1/config', undefined, ada);
		expect(seen.status).toBe(200);
		expect(seen.body.packs[0].amount).toBe(1250);
		expect(seen.body.bots).toHaveLength(1);
		expect(seen.body.bots[0]).toMatchObject({ name: own.name, fromAdmin: true, mcpServers: [] });
		expect(seen.body.bots[0].id).not.toBe(own.id);
		expect((await server.call('v1/admin/config', undefined, ada)).status).toBe(403);
		unmount(view);

		setLanguage('is');
		view = mount(AdminConsole, { target });
		await until(() => text().includes('Útgáfa þjóns'), 'the Icelandic status');
		expect(text()).toContain('✓ anthropic');
		button('Notendur').click();
		await until(() => text().includes('ada@example.com'), 'the users');
		const adaCard = [...document.querySelectorAll('.user')].find((c) =>
			c.textContent?.includes('ada@example.com'),
		)!;
		change(adaCard.querySelector<HTMLInputElement>('input')!, 'fimm', 'input');
		button('Setja').click();
		await until(() => text().includes('Sláðu inn heila tölu.'), 'the refusal');
		change(adaCard.querySelector<HTMLInputElement>('input')!, '-50', 'input');
		[...adaCard.querySelectorAll('button')].at(-1)!.click();
		await until(() => text().includes('150 einingar · engin áskrift'), 'the new balance');
		unmount(view);
	}, 120_000);
});
