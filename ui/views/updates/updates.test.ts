// New versions: the version order, the shell's updater, the automatic checks, the Windows path.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell, type FakeShell } from '../../test/fake-shell';
import type { ShellRequest } from '../../server';

let shell: FakeShell;

async function load(options: { windows?: boolean; version?: string } = {}) {
	localStorage.clear();
	vi.resetModules();
	if (options.windows) {
		vi.stubGlobal('navigator', { userAgent: 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)' });
	}
	shell = installFakeShell();
	shell.answer('plugin:app|version', options.version ?? '1.4.2');
	const updates = await import('./updates.svelte');
	// Loading the module asks the shell nothing; the start reads the version once.
	expect(shell.calls).toEqual([]);
	updates.installUpdates();
	updates.installUpdates();
	await flush();
	expect(shell.calls.filter((call) => call.cmd === 'plugin:app|version')).toHaveLength(1);
	return updates;
}

const flush = async () => {
	for (let i = 0; i < 10; i++) await Promise.resolve();
};
const cmds = () =>
	shell.calls.map((call) => call.cmd).filter((cmd) => cmd !== 'plugin:app|version');

afterEach(() => {
	vi.useRealTimers();
	vi.unstubAllGlobals();
});

describe('isNewerRelease', () => {
	it.each([
		['1.4.2', '1.4.2', false],
		['1.4.2.1', '1.4.2', false],
		['1.4.10', '1.4.2', true],
		['1.5', '1.4.2', true],
		['2', '1.9.9', true],
		['1.4.1', '1.4.2', false],
		['1.x.0', '1.4.2', false],
		['1.5.0', '1.x.0', false],
		['', '0.0.0', false],
	])('%s against %s is %s', async (a, b, newer) => {
		const { isNewerRelease } = await load();
		expect(isNewerRelease(a, b)).toBe(newer);
	});
});

describe("the shell updater's path", () => {
	it('checks, downloads with progress heard from the start, installs and restarts', async () => {
		const u = await load();
		expect(u.updateState.current).toBe('1.4.2');
		shell.answer('plugin:updater|check', {
			version: '1.5.0',
			currentVersion: '1.4.2',
			notes: 'Faster\nmore',
		});
		expect(await u.checkForUpdates()).toBe(true);
		expect([u.updateState.available, u.bannerTitle(), u.bannerLine()]).toEqual([
			'1.5.0',
			'Version 1.5.0 is available',
			'Faster',
		]);

		let finish!: () => void;
		shell.answer('plugin:updater|download', () => {
			// The shell sends its events to whoever listens at this moment.
			shell.emit('updater-download', { event: 'Started', data: { contentLength: 1000 } });
			shell.emit('updater-download', { event: 'Progress', data: { chunkLength: 250 } });
			return new Promise<void>((resolve) => (finish = resolve));
		});
		const download = u.downloadUpdate();
		await flush();
		expect([u.updateState.phase, u.updateState.progress]).toEqual(['downloading', 0.25]);
		expect(u.bannerLine()).toBe('Downloading in the background…25%');
		await u.downloadUpdate(); // a second press while one runs does nothing
		shell.emit('updater-download', { event: 'Finished' });
		finish();
		await download;
		expect([u.updateState.phase, u.bannerTitle(), u.bannerLine()]).toEqual([
			'ready',
			'Version 1.5.0 is ready',
			'Restart when it suits you.',
		]);
		expect(shell.handlers.get('updater-download')?.size ?? 0).toBe(0);

		await u.installUpdate();
		expect(cmds()).toEqual([
			'plugin:updater|check',
			'plugin:updater|download',
			'plugin:updater|install',
			'plugin:process|restart',
		]);
	});

	it.each([
		[
			'download',
			'plugin:updater|download',
			"The update couldn't be downloaded: Minisign: bad signature",
		],
		[
			'install',
			'plugin:updater|install',
			"The update couldn't be installed: Minisign: bad signature",
		],
	])(
		"a failed %s shows the shell's text and offers the download again",
		async (_, failing, status) => {
			const u = await load();
			shell.answer('plugin:updater|check', { version: '1.5.0', notes: '' });
			await u.checkForUpdates();
			shell.reject(failing, 'Minisign: bad signature');
			await u.downloadUpdate();
			await u.installUpdate();
			expect([u.updateState.phase, u.updateState.status, u.bannerLine()]).toEqual([
				'error',
				status,
				status,
			]);
			expect(shell.argsOf('plugin:process|restart')).toHaveLength(0);
			shell.answer(failing, null);
			await u.downloadUpdate();
			expect(u.updateState.phase).toBe('ready');
		},
	);

	it('is quiet when an automatic check fails; a manual one says it failed', async () => {
		const u = await load();
		shell.reject('plugin:updater|check', 'Updates must come over HTTPS.');
		await u.runUpdateCheck();
		await expect(u.checkForUpdates()).rejects.toThrow(
			"Couldn't check for updates: Updates must come over HTTPS.",
		);
		expect([
			u.updateState.available,
			u.updateState.phase,
			u.updateState.status,
			u.updateState.checking,
		]).toEqual([null, 'idle', null, false]);
		await u.downloadUpdate(); // nothing found: nothing to download
		expect(cmds()).toEqual(['plugin:updater|check', 'plugin:updater|check']);
	});
});

describe('the automatic checks', () => {
	it('run at once, every 15 minutes and on focus at most every 5 minutes, not while downloading', async () => {
		vi.useFakeTimers();
		const u = await load();
		shell.answer('plugin:updater|check', null);
		const checks = () => shell.argsOf('plugin:updater|check').length;
		u.startUpdateChecks();
		u.startUpdateChecks();
		expect(checks()).toBe(1);
		await vi.advanceTimersByTimeAsync(2 * 60_000);
		window.dispatchEvent(new Event('focus'));
		expect(checks()).toBe(1);
		await vi.advanceTimersByTimeAsync(4 * 60_000);
		window.dispatchEvent(new Event('focus'));
		expect(checks()).toBe(2);
		await vi.advanceTimersByTimeAsync(u.CHECK_EVERY_MS);
		expect(checks()).toBe(3);
		u.updateState.phase = 'downloading';
		await vi.advanceTimersByTimeAsync(u.CHECK_EVERY_MS);
		expect(checks()).toBe(3);

		// Signed out: nothing more until the next sign-in, which checks at once.
		u.updateState.phase = 'idle';
		u.stopUpdateChecks();
		await vi.advanceTimersByTimeAsync(2 * u.CHECK_EVERY_MS);
		window.dispatchEvent(new Event('focus'));
		expect(checks()).toBe(3);
		u.startUpdateChecks();
		expect(checks()).toBe(4);
	});

	it('offer a restart when the program file was replaced, without any download', async () => {
		vi.useFakeTimers();
		const u = await load();
		let replaced = false;
		shell.answer('app_replaced', () => (replaced ? true : Promise.reject('stat failed')));
		u.startUpdateChecks();
		u.updateState.dismissed = true;
		await vi.advanceTimersByTimeAsync(u.REPLACED_EVERY_MS);
		expect(u.updateState.local).toBe(false);
		replaced = true;
		u.updateState.phase = 'downloading'; // even a running download gives way
		await vi.advanceTimersByTimeAsync(u.REPLACED_EVERY_MS);
		expect([u.updateState.available, u.updateState.phase, u.updateState.dismissed]).toEqual([
			'new',
			'ready',
			false,
		]);
		expect([u.bannerTitle(), u.bannerLine()]).toEqual([
			'New version installed',
			'Restart when it suits you.',
		]);
		await vi.advanceTimersByTimeAsync(5 * u.REPLACED_EVERY_MS);
		expect(shell.argsOf('app_replaced')).toHaveLength(2);
		await u.installUpdate();
		expect(
			cmds().filter((cmd) => cmd !== 'app_replaced' && cmd !== 'plugin:updater|check'),
		).toEqual(['plugin:process|restart']);
	});

	it('stays ready for a restart when a download running as the program was replaced fails', async () => {
		vi.useFakeTimers();
		const u = await load();
		shell.answer('plugin:updater|check', { version: '1.5.0', notes: '' });
		await u.checkForUpdates();
		let fail!: (reason: string) => void;
		shell.answer('plugin:updater|download', () => new Promise((_, reject) => (fail = reject)));
		const download = u.downloadUpdate();
		shell.answer('app_replaced', true);
		u.startUpdateChecks();
		await vi.advanceTimersByTimeAsync(u.REPLACED_EVERY_MS);
		expect(u.updateState.phase).toBe('ready');
		fail('connection reset');
		await download;
		expect([u.updateState.phase, u.updateState.status, u.bannerTitle()]).toEqual([
			'ready',
			null,
			'New version installed',
		]);
		u.stopUpdateChecks();
	});

	it('keep "Later" for the same version only; a new version or a manual check brings it back', async () => {
		const u = await load();
		let version = '1.5.0';
		shell.answer('plugin:updater|check', () => ({ version, notes: '' }));
		await u.runUpdateCheck();
		u.dismissUpdate();
		await u.runUpdateCheck();
		expect(u.updateState.dismissed).toBe(true);
		version = '1.5.1';
		await u.runUpdateCheck();
		expect(u.updateState.dismissed).toBe(false);
		u.dismissUpdate();
		await u.checkForUpdates();
		expect(u.updateState.dismissed).toBe(false);
	});
});

describe("the Windows path's manifest", () => {
	it.each([
		[
			'an equal version',
			{ version: '1.4.2', 'windows-zip': { url: 'https://h/z', signature: 's' } },
			null,
		],
		[
			'a fourth number only',
			{ version: '1.4.2.1', 'windows-zip': { url: 'https://h/z', signature: 's' } },
			null,
		],
		['no signature', { version: '9.0.0', 'windows-zip': { url: 'https://h/z' } }, null],
		[
			'only the Linux entry',
			{ version: '9.0.0', linux: { url: 'https://h/t', signature: 's' } },
			null,
		],
		['not JSON', 'not json', null],
		['a failed status', 404, null],
		[
			'a newer numeric version',
			{ version: 2, 'windows-zip': { url: 'https://h/z', signature: 's' } },
			'2',
		],
		[
			'1.4.10',
			{ version: '1.4.10', notes: 'n', 'windows-zip': { url: 'https://h/z', signature: 's' } },
			'1.4.10',
		],
	])('with %s offers %s', async (_, manifest, offered) => {
		const u = await load({ windows: true });
		const requests: ShellRequest[] = [];
		u.configureUpdates({
			fetch: async (request) => {
				requests.push(request);
				return {
					status: typeof manifest === 'number' ? manifest : 200,
					headers: [],
					bytes: async () =>
						new TextEncoder().encode(
							typeof manifest === 'string' ? manifest : JSON.stringify(manifest),
						),
				};
			},
		});
		await u.runUpdateCheck();
		expect(u.updateState.available).toBe(offered);
		expect(requests[0]?.url).toBe('http://127.0.0.1:8787/downloads/tolvy-latest.json');
		expect(requests[0]?.headers).toEqual([]);
		if (offered === null) return;
		// No progress on this path: the bar stays at its least until the command returns.
		let finish!: () => void;
		shell.answer('win_update_download', () => new Promise<void>((resolve) => (finish = resolve)));
		const download = u.downloadUpdate();
		expect(u.bannerLine()).toBe('Downloading in the background…');
		finish();
		await download;
		shell.reject('win_update_apply', 'No staged update.');
		await u.installUpdate();
		expect(shell.argsOf('win_update_download')).toEqual([{ url: 'https://h/z', signature: 's' }]);
		expect(u.updateState.status).toBe("The update couldn't be installed: No staged update.");
	});
});
