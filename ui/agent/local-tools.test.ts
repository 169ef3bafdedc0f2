// The tools that run on this computer: screen memory, the computer's own actions, web API
// requests and SSH.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { FrameRow } from '../bridge';
import { connectionsState, type CustomConnection, setConnectionSecret } from '../connections';
import { answerDialog, dialogQueue } from '../kit';
import { makeBot } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { lastScreens, runLocalTool } from './local-tools';
import { parseToolTime } from './text';

type Args = Record<string, unknown>;
const bot = makeBot('Ari', 'bot', '#0a84ff', '');
let shell: FakeShell;

beforeEach(() => {
	localStorage.clear();
	shell = installFakeShell();
	connectionsState.custom = [];
	dialogQueue.queue = [];
});

const row = (id: number, ts: number, app: string, title: string, last = ts + 5): FrameRow => ({
	id,
	ts,
	last_seen: last,
	app,
	title,
	text: '',
	snippet: null,
});

describe('memory tools', () => {
	it.each([
		[{ query: 'tax', limit: 200 }, 50],
		[{ query: 'tax', limit: -5 }, 1],
		[{ query: 'tax', limit: 'many' }, 15],
		[{ query: 'tax' }, 15],
	])('search_memory %j asks for %i rows', async (input, limit) => {
		await runLocalTool('search_memory', input, bot);
		expect(shell.argsOf('memory_search')[0]).toEqual({
			query: 'tax',
			since: 0,
			until: 4_000_000_000,
			filterApp: null,
			limit,
		});
	});

	it('searches through the whole last day and lists what it finds', async () => {
		shell.answer('memory_search', [
			{ ...row(7, parseToolTime('2025-03-01 10:00')!, 'Mail', 'Inbox'), snippet: 'tax form' },
			row(9, parseToolTime('2025-03-02 11:30')!, 'Word', 'Doc'),
		]);
		const outcome = await runLocalTool(
			'search_memory',
			{ query: 'tax', since: '2025-03-01', until: '2025-03-02', app: 'Mail' },
			bot,
		);
		const args = shell.argsOf('memory_search')[0]!;
		expect(args.until).toBe(parseToolTime('2025-03-02 23:59:59'));
		expect(args.filterApp).toBe('Mail');
		expect(outcome).toEqual({
			content: '#7 [2025-03-01 10:00] Mail — Inbox\ntax form\n\n#9 [2025-03-02 11:30] Word — Doc\n',
		});
		shell.answer('memory_search', []);
		expect(await runLocalTool('search_memory', { query: 'x' }, bot)).toEqual({
			content: 'Nothing found for “x”.',
		});
	});

	it('merges the timeline into spans and keeps its newest 300 lines', async () => {
		const t = parseToolTime('2025-03-01 09:00')!;
		shell.answer('memory_range', [
			row(1, t, 'Mail', 'Inbox', t + 60),
			row(2, t + 659, 'Mail', 'Inbox', t + 700),
			row(3, t + 1300, 'Mail', 'Inbox', t + 1310),
			row(4, t + 1320, 'Mail', 'Other'),
		]);
		const outcome = await runLocalTool('timeline', { since: '2025-03-01' }, bot);
		expect(shell.argsOf('memory_range')[0]!.limit).toBe(20_000);
		expect(outcome.content).toBe(
			[
				'2025-03-01 09:00–09:11  Mail — Inbox  (#1)',
				'2025-03-01 09:21–09:21  Mail — Inbox  (#3)',
				'2025-03-01 09:22–09:22  Mail — Other  (#4)',
			].join('\n'),
		);

		shell.answer(
			'memory_range',
			Array.from({ length: 350 }, (_, i) => row(i, t + i * 60, 'App', `W${i}`)),
		);
		const lines = ((await runLocalTool('timeline', {}, bot)).content as string).split('\n');
		expect(lines).toHaveLength(301);
		expect(lines[0]).toBe('(50 earlier lines skipped — narrow the period)');
		expect(lines[1]).toContain('(#50)');
	});

	it('answers an unknown screen id with an error', async () => {
		expect(await runLocalTool('get_capture', { id: 3 }, bot)).toEqual({
			content: 'No screen with that id.',
			isError: true,
		});
		expect(shell.argsOf('memory_get')).toEqual([{ id: 3 }]);
	});

	it('shares the screen text budget among the screens', async () => {
		const screen = (n: number) => ({
			screen: `s${n}`,
			focused: n === 1,
			app: 'App',
			title: `T${n}`,
			x: 0,
			y: 0,
			w: 10,
			h: 10,
			text: 'x'.repeat(5000),
			jpeg: `J${n}`,
		});
		shell.answer('screen_now', [screen(1), screen(2), screen(3)]);
		const { content } = await runLocalTool('current_screen', {}, bot);
		const blocks = content as { type: string; text?: string }[];
		expect(blocks).toHaveLength(7);
		expect(blocks[0]!.text).toMatch(/^Screens now \(\d{4}-\d\d-\d\d \d\d:\d\d\): 3 connected\.$/);
		expect(blocks[1]!.text).toBe(`Screen 1 (focused) — App — T1\nOCR text:\n${'x'.repeat(2000)}`);
		expect(blocks[3]!.text!.startsWith('Screen 2 — App — T2')).toBe(true);
		expect(blocks[6]).toEqual({
			type: 'image',
			source: { type: 'base64', media_type: 'image/jpeg', data: 'J3' },
		});
		expect(lastScreens).toHaveLength(3);
	});
});

describe('computer tools', () => {
	it.each([
		['file:///etc/passwd', false],
		['data:text/html,hi', false],
		['javascript:alert(1)', false],
		['MAILTO:someone@example.com', true],
		['https://example.com', true],
	])('open_url %s', async (url, opens) => {
		const outcome = await runLocalTool('open_url', { url }, bot);
		expect(outcome).toEqual(
			opens ? { content: `Opened ${url}.` } : { content: 'Invalid URL.', isError: true },
		);
		expect(shell.argsOf('plugin:opener|open_url')).toEqual(opens ? [{ url }] : []);
	});

	it('turns a rejected command into one "Error: " line', async () => {
		shell.reject('open_app', 'app not found: Spotfy');
		expect(await runLocalTool('open_app', { name: 'Spotfy' }, bot)).toEqual({
			content: 'Error: app not found: Spotfy',
			isError: true,
		});
		expect(await runLocalTool('open_app', 'Spotify', bot)).toMatchObject({ isError: true });
		expect(await runLocalTool('no_tool', {}, bot)).toEqual({
			content: 'Unknown tool: no_tool',
			isError: true,
		});
	});

	it('reads windows and lists them', async () => {
		shell.answer('window_read', ['mail', 'Inbox', '']);
		expect(await runLocalTool('read_window', { app: 'mail', title: '' }, bot)).toEqual({
			content: 'mail — Inbox\n\n(no readable text in this window)',
		});
		expect(shell.argsOf('window_read')[0]!.title).toBeNull();
		shell.answer('windows_list', [
			{ id: 1, app: 'mail', title: '', pid: 1, minimized: true },
			{ id: 2, app: 'code', title: 'x.ts', pid: 2, minimized: false },
		]);
		expect((await runLocalTool('list_windows', {}, bot)).content).toBe(
			'mail — (untitled) (minimised)\ncode — x.ts',
		);
	});
});

describe('http_request', () => {
	let sent: Args[];
	let status: number;

	beforeEach(async () => {
		sent = [];
		status = 200;
		const secrets = new Map<string, string>();
		shell.answer(
			'secret_set',
			({ account, value }: Args) => void secrets.set(account as string, value as string),
		);
		shell.answer('secret_get', ({ account }: Args) => secrets.get(account as string) ?? null);
		shell.answer('plugin:http|fetch', ({ clientConfig }: Args) => sent.push(clientConfig as Args));
		shell.answer('plugin:http|fetch_send', () => ({ status, headers: [] }));
		shell.answer('plugin:http|fetch_read_body', () => btoa('{"ok":1}'));
		const api: CustomConnection = {
			id: 'c1',
			name: 'Shop',
			kind: 'api',
			url: 'https://api.shop.example',
			headerName: 'X-Key',
		};
		connectionsState.custom = [api];
		await setConnectionSecret('c1', api.url, 's3cret');
	});

	it('carries the secret to the API and its sub-domains only, and follows no redirect', async () => {
		const outcome = await runLocalTool(
			'http_request',
			{ method: 'get', url: 'https://eu.api.shop.example/orders' },
			bot,
		);
		expect(outcome).toEqual({ content: 'HTTP 200\n{"ok":1}', isError: false });
		expect(sent[0]).toMatchObject({
			url: 'https://eu.api.shop.example/orders',
			method: 'GET',
			headers: [['X-Key', 's3cret']],
			data: null,
			maxRedirections: 0,
		});
		expect(
			await runLocalTool(
				'http_request',
				{ method: 'GET', url: 'https://evilapi.shop.example/' },
				bot,
			),
		).toEqual({
			content: "The domain evilapi.shop.example isn't among the user's connected web APIs (Shop).",
			isError: true,
		});
		expect(await runLocalTool('http_request', { url: 'http://api.shop.example/' }, bot)).toEqual({
			content: 'Only https URLs are allowed.',
			isError: true,
		});
		expect(sent).toHaveLength(1);
	});

	it.each([
		[404, true],
		[302, false],
		[399, false],
	])('status %i is an error: %s', async (code, isError) => {
		status = code;
		const outcome = await runLocalTool(
			'http_request',
			{ method: 'POST', url: 'https://api.shop.example/x' },
			bot,
		);
		expect(outcome).toEqual({ content: `HTTP ${code}\n{"ok":1}`, isError });
		// POST without a body sends neither a body nor its type.
		expect(sent[0]!.data).toBeNull();
		expect(sent[0]!.headers).toEqual([['X-Key', 's3cret']]);
	});
});

describe('ssh_run', () => {
	const server = (name: string, confirm = true): CustomConnection => ({
		id: name,
		name,
		kind: 'ssh',
		url: `deploy@${name}.example`,
		headerName: '',
		user: 'deploy',
		host: `${name}.example`,
		port: 22,
		identity: '',
		confirm,
	});
	const done = { code: 0, stdout: '', stderr: '', timed_out: false };

	it('runs only on the server named exactly, even when it is the only one', async () => {
		connectionsState.custom = [server('web', false)];
		expect(await runLocalTool('ssh_run', { server: 'db', command: 'ls' }, bot)).toEqual({
			content: 'No SSH server named “db”. Connected: web.',
			isError: true,
		});
		shell.answer('ssh_run', done);
		expect(
			await runLocalTool('ssh_run', { server: ' WEB ', command: 'true', timeout: 5000 }, bot),
		).toEqual({
			content: 'exit 0',
			isError: false,
		});
		expect(shell.argsOf('ssh_run')).toEqual([
			{
				target: { host: 'web.example', user: 'deploy', port: 22, identity: null },
				command: 'true',
				timeout: 900,
			},
		]);
	});

	it.each([
		[1.5, 2],
		[0.2, 1],
		['30', 30],
		[899.5, 900],
		[-3, 120],
		['soon', 120],
	])('hands the back end whole seconds: timeout %j waits %i', async (timeout, seconds) => {
		connectionsState.custom = [server('web', false)];
		shell.answer('ssh_run', done);
		await runLocalTool('ssh_run', { server: 'web', command: 'true', timeout }, bot);
		expect(shell.argsOf('ssh_run')[0]!.timeout).toBe(seconds);
	});

	it('asks first, showing the whole command, and remembers "Always allow"', async () => {
		connectionsState.custom = [server('web')];
		shell.answer('ssh_run', { code: null, stdout: 'out\n', stderr: 'bad\n', timed_out: false });
		const command = `docker logs app --tail 50 && ${'x'.repeat(300)}`;
		const first = runLocalTool('ssh_run', { server: 'web', command, timeout: 0 }, bot);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		const dialog = dialogQueue.queue[0]!;
		expect([dialog.title, dialog.text]).toEqual(['Ari wants to run a command on web', command]);
		expect(dialog.choices.map((choice) => choice.label)).toEqual([
			'Run',
			'Always allow on web',
			"Don't run",
		]);
		answerDialog(dialog, 'always');
		expect(await first).toEqual({
			content: 'exit ?\nstdout:\nout\n\nstderr:\nbad\n',
			isError: true,
		});
		expect(shell.argsOf('ssh_run')[0]!.timeout).toBe(120);
		expect(connectionsState.custom[0]!.confirm).toBe(false);
	});

	it('declines when the user or a stop says so', async () => {
		connectionsState.custom = [server('web')];
		const declined = {
			content: "The user declined to run this command. Don't retry it; ask what they want instead.",
			isError: true,
		};
		const asked = runLocalTool('ssh_run', { server: 'web', command: 'reboot' }, bot);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		answerDialog(dialogQueue.queue[0]!, 'decline');
		expect(await asked).toEqual(declined);

		const stop = new AbortController();
		const stopped = runLocalTool('ssh_run', { server: 'web', command: 'reboot' }, bot, stop.signal);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		stop.abort();
		expect(await stopped).toEqual(declined);
		expect(shell.argsOf('ssh_run')).toEqual([]);
	});
});
