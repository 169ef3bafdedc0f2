// @vitest-environment jsdom
// The settings drawer and the library over the page's real stores, with a fake shell and no
// server (every request fails, as an unreachable one would).
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { flushSync, mount, unmount } from 'svelte';
import { setLanguage } from '../../bridge';
import { connectionsState } from '../../connections';
import { syncState } from '../../devices';
import { answerDialog, dialogQueue } from '../../kit';
import { configureServerClient } from '../../server';
import { accountState, emptyGoogleStatus, makeBot, settingsState, team } from '../../stores';
import { installFakeShell, type FakeShell } from '../../test/fake-shell';
import { hotkeyState } from '../../voice';
import { formatBytes } from './drawer.svelte';
import LibraryView from './LibraryView.svelte';
import SettingsDrawer from './SettingsDrawer.svelte';

type Args = Record<string, unknown>;

let shell: FakeShell;
let shown: ReturnType<typeof mount> | null = null;
let target: HTMLElement;

// Every request is kept and fails.
const requests: { url: string; body: string }[] = [];
configureServerClient({
	base: 'http://srv',
	fetch: async (request) => {
		requests.push({
			url: request.url,
			body: new TextDecoder().decode(request.body ?? new Uint8Array()),
		});
		return { status: 500, headers: [], bytes: async () => new Uint8Array() };
	},
});

const settle = async () => {
	for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
	flushSync();
};

async function open(view: 'drawer' | 'library', tab = 'account') {
	target = document.createElement('div');
	document.body.append(target);
	shown =
		view === 'drawer'
			? mount(SettingsDrawer, { target, props: { tab: tab as 'account', onClose: () => {} } })
			: mount(LibraryView, { target, props: { onClose: () => {} } });
	await settle();
}

const buttons = () => [...target.querySelectorAll('button')];
const button = (text: string) => buttons().find((b) => b.textContent?.trim() === text);
const tabNames = () => [...target.querySelectorAll('[role=tab]')].map((t) => t.textContent?.trim());

async function answer(value: string) {
	await settle();
	const dialog = dialogQueue.queue[0];
	expect(dialog).toBeDefined();
	answerDialog(dialog!, value);
	await settle();
}

async function setField(element: Element, value: string | boolean, event = 'input') {
	const input = element as HTMLInputElement;
	if (typeof value === 'boolean') input.checked = value;
	else input.value = value;
	input.dispatchEvent(new Event(event, { bubbles: true }));
	await settle();
}

beforeEach(() => {
	localStorage.clear();
	shell = installFakeShell();
	setLanguage('en');
	accountState.user = { email: 'ada@example.com', role: 'user' };
	accountState.google = emptyGoogleStatus();
	const main = makeBot('Ari', 'bot', '#0a84ff', 'You help.');
	const helper = makeBot('Bea', 'mail', '#0a84ff', 'You sort mail.');
	team.bots = [main, helper];
	team.adminBots = [];
	team.mainId = main.id;
	team.currentId = main.id;
	connectionsState.custom = [];
	connectionsState.connected = [];
	syncState.enabled = false;
	dialogQueue.queue = [];
});

afterEach(() => {
	if (shown) unmount(shown);
	shown = null;
	document.body.innerHTML = '';
	vi.useRealTimers();
});

describe('formatBytes', () => {
	it.each([
		[999_000, '999 KB'],
		[1_000_000, '1000 KB'],
		[1_500_000, '1.5 MB'],
		[1_000_000_000, '1000.0 MB'],
		[2_000_000_000, '2.0 GB'],
		[0, '0 KB'],
	])('%d bytes are %s', (bytes, text) => {
		expect(formatBytes(bytes)).toBe(text);
	});

	it('writes the decimal comma in Icelandic', () => {
		setLanguage('is');
		expect([formatBytes(1_500_000), formatBytes(2_000_000_000)]).toEqual(['1,5 MB', '2,0 GB']);
		setLanguage('en');
	});
});

describe('the drawer', () => {
	it('shows seven tabs to a user and eight to an administrator, in both languages', async () => {
		await open('drawer');
		expect(tabNames()).toEqual([
			'Account',
			'Bots',
			'Connections',
			'Voice',
			'Memory',
			'Control',
			'Help',
		]);
		unmount(shown!);
		accountState.user = { email: 'boss@example.com', role: 'admin' };
		setLanguage('is');
		await open('drawer');
		expect(tabNames()).toEqual([
			'Aðgangur',
			'Bottar',
			'Tengingar',
			'Rödd',
			'Minni',
			'Stjórn',
			'Hjálp',
			'Stjórnun',
		]);
		(target.querySelectorAll('[role=tab]')[7] as HTMLButtonElement).click();
		await settle();
		expect(target.querySelector('section[aria-label="Stjórnun"]')).not.toBeNull();
	});

	it('names the hot keys this desktop gave, and tests the voice with the first bot', async () => {
		shell.answer(
			'plugin:global-shortcut|is_registered',
			({ shortcut }: Args) => shortcut === 'Alt+Shift+Space',
		);
		await open('drawer', 'voice');
		const rows = [...target.querySelectorAll('.s-kv')].map((row) => row.textContent?.trim());
		expect(rows).toEqual([
			'Talk / stop talking Alt+Space — not available on this desktop',
			'Next step Alt+Shift+Space',
			'Stop control, guidance and speech Alt+Escape — not available on this desktop',
		]);
		await setField(target.querySelector('input[type=range]')!, '1.5');
		expect(settingsState.speechRate).toBe(1.5);
		expect(target.textContent).toContain('Speaking speed: 1.50×');

		requests.length = 0;
		button('Test voice')!.click();
		await settle();
		expect(requests.map((r) => [r.url, JSON.parse(r.body).text])).toEqual([
			['http://srv/v1/tts', "Hi, I'm Ari. How can I help you today?"],
		]);
	});

	it('promises the emergency stop key only when the desktop gave it to Tolvy', async () => {
		hotkeyState.held = [];
		await open('drawer', 'control');
		expect(target.textContent).toContain(
			"A red banner shows while a bot controls the computer; the stop button in Tolvy's window stops it.",
		);
		expect(target.textContent).not.toContain('Esc');
		hotkeyState.held = ['Alt+Escape'];
		flushSync();
		expect(target.textContent).toContain('Alt+Esc stops it instantly.');
		hotkeyState.held = [];
	});

	it('writes the memory settings at once and tells the recorder, the excluded apps only when left', async () => {
		await open('drawer', 'memory');
		const slider = target.querySelector('input[type=range]')!;
		await setField(slider, '20');
		expect(settingsState.interval).toBe(20);
		expect(localStorage.getItem('pref.interval')).toBe('20');

		const area = target.querySelector('textarea')!;
		await setField(area, '  KeePassXC \n\n\nVault  \n');
		expect(shell.argsOf('recorder_set')).toEqual([{ interval: 20 }]);
		await setField(area, area.value, 'change');
		expect(settingsState.excluded).toEqual(['KeePassXC', 'Vault']);
		expect(shell.argsOf('recorder_set').at(-1)).toEqual({ excluded: ['KeePassXC', 'Vault'] });

		await setField(target.querySelector('select')!, '30', 'change');
		expect(localStorage.getItem('pref.textDays')).toBe('30');
	});

	it('"Everything together" turns sync on; "This computer only" leaves it as it is', async () => {
		await open('drawer', 'memory');
		const [thisOnly, together] = [...target.querySelectorAll('input[type=radio]')];
		await setField(together!, true, 'change');
		expect(settingsState.chatView).toBe('all');
		expect(syncState.enabled).toBe(true);
		await setField(thisOnly!, true, 'change');
		expect(settingsState.chatView).toBe('this');
		expect(syncState.enabled).toBe(true);
		expect(button('Delete the copy on the server…')).toBeDefined();
	});

	it('erases the memory only when confirmed, and a failed erase keeps the figures', async () => {
		let frames = 12;
		shell.answer('memory_stats', () => [frames, 1_500_000]);
		await open('drawer', 'memory');
		const figure = (name: string) => target.querySelector(`[data-stat=${name}]`)?.textContent;
		expect([figure('frames'), figure('bytes')]).toEqual(['12', '1.5 MB']);

		shell.reject('memory_erase', 'disk is busy');
		button('Erase all memory…')!.click();
		await answer('ok');
		expect(target.querySelector('.error')?.textContent).toBe('disk is busy');
		frames = 0;
		expect(figure('frames')).toBe('12');

		shell.answer('memory_erase', null);
		button('Erase all memory…')!.click();
		await answer('cancel');
		expect(shell.argsOf('memory_erase')).toHaveLength(1);
		button('Erase all memory…')!.click();
		await answer('ok');
		expect(figure('frames')).toBe('0');
		expect(target.querySelector('.error')).toBeNull();
	});

	it('follows the permission reading and start at login, and ignores a failing keep_awake', async () => {
		vi.useFakeTimers({ toFake: ['setInterval'] });
		let granted = false;
		shell.answer('permissions', () => ({ screen: true, accessibility: true, microphone: granted }));
		shell.reject('plugin:autostart|is_enabled', 'no config folder');
		shell.reject('keep_awake', 'no session bus');
		await open('drawer', 'control');
		const row = () => target.querySelector('[data-permission=microphone]')!.textContent;
		expect(row()).toContain('Open settings');
		button('Open settings')!.click();
		expect(shell.argsOf('permission_request')).toEqual([{ kind: 'microphone' }]);
		granted = true;
		vi.advanceTimersByTime(1500);
		await settle();
		expect(row()).toContain('Granted');

		const boxes = [...target.querySelectorAll('input[type=checkbox]')] as HTMLInputElement[];
		const [awake, login] = boxes.slice(-2) as [HTMLInputElement, HTMLInputElement];
		expect(login.checked).toBe(false);
		await setField(awake, true, 'change');
		expect(settingsState.keepAwake).toBe(true);
		expect(awake.checked).toBe(true);

		let enabled = false;
		shell.answer('plugin:autostart|enable', () => void (enabled = true));
		shell.answer('plugin:autostart|is_enabled', () => enabled);
		await setField(login, true, 'change');
		expect(shell.calls.map((c) => c.cmd).filter((c) => c.startsWith('plugin:autostart'))).toEqual([
			'plugin:autostart|is_enabled',
			'plugin:autostart|enable',
			'plugin:autostart|is_enabled',
		]);
		expect(login.checked).toBe(true);
	});

	it('keeps the main bot and administrators’ bots from being deleted or made the lead', async () => {
		const shared = { ...makeBot('Guide', 'compass', '#000', 'I guide.'), fromAdmin: true };
		team.adminBots = [shared];
		await open('drawer', 'bots');
		const minus = () =>
			target.querySelector('[aria-label="Delete the selected bot"]') as HTMLButtonElement;
		const star = () => target.querySelector('.tools button:last-child') as HTMLButtonElement;
		expect([minus().disabled, star().disabled]).toEqual([true, true]);
		button('Guide')!.click();
		await settle();
		expect([minus().disabled, star().disabled]).toEqual([true, true]);
		expect(target.textContent).toContain('This bot comes from the admin');

		(target.querySelector('[aria-label="Create a new bot"]') as HTMLButtonElement).click();
		await settle();
		expect(team.bots.map((bot) => bot.name)).toEqual(['Ari', 'Bea', 'New bot']);
		expect([minus().disabled, star().disabled]).toEqual([false, false]);
		// Drawn from the icon set: a desktop without full-width glyphs shows them too.
		expect(target.querySelectorAll('.tools button svg')).toHaveLength(3);
		// Asked first: cancelling keeps the bot, confirming deletes it.
		minus().click();
		await answer('cancel');
		expect(team.bots.map((bot) => bot.name)).toEqual(['Ari', 'Bea', 'New bot']);
		minus().click();
		expect(dialogQueue.queue[0]!.title).toBe('Delete New bot?');
		await answer('ok');
		expect(team.bots.map((bot) => bot.name)).toEqual(['Ari', 'Bea']);
	});

	it("asks before an administrators' schedule may run here", async () => {
		const shared = {
			...makeBot('Digest', 'compass', '#000', 'I digest.', 'female', {
				task: 'Post the digest',
				time: '07:30',
			}),
			fromAdmin: true,
		};
		team.adminBots = [shared];
		team.currentId = shared.id;
		await open('drawer', 'bots');
		const box = target.querySelector('.consent input') as HTMLInputElement;
		expect(box.checked).toBe(false);
		await setField(box, true, 'change');
		expect(JSON.parse(localStorage.getItem('adminSchedules')!)).toEqual({
			[shared.id]: 'Post the digest',
		});
	});
});

describe('the add form', () => {
	const fields = () => {
		const [kind, name, url] = [...target.querySelectorAll('.add select, .add input')];
		return { kind: kind as HTMLSelectElement, name: name!, url: url! };
	};

	it('waits for a name and an address, and refuses a name of blanks in the error line', async () => {
		await open('drawer', 'connections');
		const add = () => button('Add')!;
		expect(add().disabled).toBe(true);
		await setField(fields().name, '   ');
		expect(add().disabled).toBe(true);
		await setField(fields().url, 'https://crm.example.com/mcp');
		expect(add().disabled).toBe(false);
		add().click();
		await settle();
		expect(target.querySelector('.error')?.textContent).toBe('Give the connection a name.');
		expect((fields().url as HTMLInputElement).value).toBe('https://crm.example.com/mcp');
	});

	it('fills in the preset and keeps its hint until a connection is added', async () => {
		const secrets = new Map<string, string>();
		shell.answer(
			'secret_set',
			({ account, value }: Args) => void secrets.set(account as string, value as string),
		);
		shell.answer('secret_get', ({ account }: Args) => secrets.get(account as string) ?? null);
		await open('drawer', 'connections');
		target.querySelector<HTMLButtonElement>('.quick')!.click();
		await settle();
		const secret = () => target.querySelector('.add input[type=password]') as HTMLInputElement;
		expect(fields().kind.value).toBe('api');
		expect((fields().name as HTMLInputElement).value).toBe('Hostinger');
		expect(secret().placeholder).toContain('Bearer <API token');
		await setField(fields().name, 'Host');
		expect(secret().placeholder).toContain('Bearer <API token');

		await setField(secret(), ' Bearer t-1 ');
		button('Add')!.click();
		await settle();
		expect(connectionsState.custom.map((c) => [c.name, c.kind, c.headerName])).toEqual([
			['Host', 'api', 'Authorization'],
		]);
		expect(secrets.get(`custom.${connectionsState.custom[0]!.id}`)).toBe('Bearer t-1');
		expect(fields().kind.value).toBe('api');
		expect((fields().name as HTMLInputElement).value).toBe('');
		expect(secret().placeholder).not.toContain('Bearer <API token');
		// The new card shows the mark of its host.
		expect(target.querySelector('[data-connection=Host] .square')).toBeNull();
	});

	it('after an SSH server is added, keeps the kind with empty fields and the box on', async () => {
		shell.answer('ssh_run', () => ({
			code: 0,
			stdout: 'tolvy-ok\n',
			stderr: '',
			timed_out: false,
		}));
		await open('drawer', 'connections');
		button('SSH server')!.click();
		await settle();
		await setField(fields().name, 'VPS');
		await setField(fields().url, 'deploy@vps.example.com');
		const box = target.querySelector('.add input[type=checkbox]') as HTMLInputElement;
		await setField(box, false, 'change');
		button('Test and add')!.click();
		await settle();
		expect(connectionsState.custom.map((c) => [c.name, c.kind, c.confirm])).toEqual([
			['VPS', 'ssh', false],
		]);
		expect(fields().kind.value).toBe('ssh');
		expect((fields().url as HTMLInputElement).value).toBe('');
		expect((target.querySelector('.add input[type=checkbox]') as HTMLInputElement).checked).toBe(
			true,
		);
	});
});

describe('the library', () => {
	const cardNames = () =>
		[...target.querySelectorAll('[data-card] strong')].map((s) => s.textContent?.trim());

	it('shows an administrators’ bot beside a ready-made one of the same name, and adds a copy', async () => {
		await open('library');
		const first = cardNames()[0]!;
		unmount(shown!);
		team.adminBots = [{ ...makeBot(first, 'bot', '#000', 'Shared copy.'), fromAdmin: true }];
		await open('library');
		expect(cardNames().filter((name) => name === first)).toHaveLength(2);

		const card = target.querySelector('[data-card="ready:0"]')!;
		(card.querySelector('button') as HTMLButtonElement).click();
		await settle();
		const added = team.bots.at(-1)!;
		expect([added.name, added.fromAdmin, team.currentId]).toEqual([first, false, added.id]);
		expect(card.textContent).toContain('Added');
		expect(target.querySelector('[data-card="admin:0"]')!.textContent).toContain('Added');
	});

	it.each([
		['drive', true],
		['gm', true],
		['slides', false],
		['contacts', false],
	])('a search for %s shows the Google card: %s', async (search, google) => {
		await open('library');
		await setField(target.querySelector('input[type=search]')!, search);
		expect(target.querySelector('[data-card=google]') !== null).toBe(google);
	});

	it('a search drops the headings over nothing found, and says when nothing matches', async () => {
		await open('library');
		const headings = () => [...target.querySelectorAll('h3')].map((h) => h.textContent);
		await setField(target.querySelector('input[type=search]')!, 'notion');
		expect(target.querySelectorAll('[data-card]')).toHaveLength(0);
		expect(headings()).toEqual(['Connections']);
		await setField(target.querySelector('input[type=search]')!, 'zzqx');
		expect(target.querySelectorAll('[data-card], [data-entry]')).toHaveLength(0);
		expect(headings()).toEqual([]);
		expect(target.querySelector('[role=status]')?.textContent?.trim()).toBe(
			'Nothing matches “zzqx”.',
		);
	});

	it('says Google needs setting up until the server has it', async () => {
		await open('library');
		expect(target.querySelector('[data-card=google]')!.textContent).toContain('Needs admin setup');
	});
});
