// The bridge to the back end: each command's exact arguments, the events' payload checks, Base64.
import { beforeEach, describe, expect, it } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { base64ToBytes } from './base64';
import { onHearing, onRecorderStatus, onScreenChanged, onUtterance } from './events';
import { nativeBridge } from './native';
import { openUrl } from './opener';
import { NO_SHELL, invoke } from './shell';
import type { SyncFrame } from './types';

let shell: FakeShell;
beforeEach(() => {
	shell = installFakeShell();
});

const frame: SyncFrame = { key: 'k', id: 3, ts: 1, lastSeen: 2, app: 'a', title: 't', text: 'x' };
const target = { host: 'h', user: 'u', port: 2222, identity: '~/.ssh/id' };

// method, its parameters, the command it calls and exactly the argument object it sends.
// prettier-ignore
const table: [keyof typeof nativeBridge, unknown[], string, Record<string, unknown>][] = [
	['search', ['q', 1, 2, null, 15], 'memory_search', { query: 'q', since: 1, until: 2, filterApp: null, limit: 15 }],
	['range', [1, 2, 50], 'memory_range', { since: 1, until: 2, limit: 50 }],
	['frame', [9], 'memory_get', { id: 9 }],
	['stats', [], 'memory_stats', {}],
	['erase', [], 'memory_erase', {}],
	['unsynced', [200], 'memory_unsynced', { limit: 200 }],
	['markSynced', [[[1, 2.5]]], 'memory_mark_synced', { items: [[1, 2.5]] }],
	['importFrames', [[frame]], 'memory_import', { items: [frame] }],
	['resetSync', [], 'memory_reset_sync', {}],
	['computerName', [], 'computer_name', {}],
	['windowsList', [['Bitwarden']], 'windows_list', { excluded: ['Bitwarden'] }],
	['windowRead', ['word', null, []], 'window_read', { app: 'word', title: null, excluded: [] }],
	['ssh', [target, 'ls', 30], 'ssh_run', { target, command: 'ls', timeout: 30 }],
	['screen', [], 'screen_now', {}],
	['recorderStatus', [], 'recorder_status', {}],
	['recorderSet', [{ interval: 2.5 }], 'recorder_set', { interval: 2.5 }],
	['permissions', [], 'permissions', {}],
	['requestPermission', ['microphone'], 'permission_request', { kind: 'microphone' }],
	['secret', ['session'], 'secret_get', { account: 'session' }],
	['setSecret', ['mcp.x', ''], 'secret_set', { account: 'mcp.x', value: '' }],
	['openApp', ['notepad'], 'open_app', { name: 'notepad' }],
	['clipboard', ['hi'], 'set_clipboard', { text: 'hi' }],
	['saveNote', ['T', 'body'], 'save_note', { title: 'T', text: 'body' }],
	['computer', ['left_click', { coordinate: [1, 2] }], 'computer_action', { name: 'left_click', input: { coordinate: [1, 2] } }],
	['pushStart', [], 'audio_push_start', {}],
	['pushStop', [], 'audio_push_stop', {}],
	['ambientStart', [], 'audio_ambient_start', {}],
	['ambientStop', [], 'audio_ambient_stop', {}],
	['mute', [true], 'audio_mute', { muted: true }],
	['oauthListen', [], 'oauth_listen', {}],
	['oauthWait', [40123, 'xyz'], 'oauth_wait', { port: 40123, state: 'xyz' }],
	['chatSave', ['c-1', '{}'], 'chat_save', { id: 'c-1', json: '{}' }],
	['chatLoad', ['c-1'], 'chat_load', { id: 'c-1' }],
	['overlay', [null], 'overlay', { text: null }],
	['pointer', [10, -20], 'pointer', { x: 10, y: -20 }],
	['pointerHide', [], 'pointer_hide', {}],
	['screenTextBoxes', [], 'screen_text_boxes', {}],
	['wakeDisplay', [], 'wake_display', {}],
	['screenLocked', [], 'screen_locked', {}],
	['keepAwake', [false], 'keep_awake', { on: false }],
	['appVersion', [], 'plugin:app|version', {}],
	['restart', [], 'plugin:process|restart', {}],
	['windowUnminimize', [], 'plugin:window|unminimize', {}],
	['windowShow', [], 'plugin:window|show', {}],
	['windowFocus', [], 'plugin:window|set_focus', {}],
	['startsAtLogin', [], 'plugin:autostart|is_enabled', {}],
	['setStartAtLogin', [false], 'plugin:autostart|disable', {}],
	['hotkeyRegistered', ['Alt+Space'], 'plugin:global-shortcut|is_registered', { shortcut: 'Alt+Space' }],
	['registerHotkey', ['Alt+Space'], 'plugin:global-shortcut|register', { shortcut: 'Alt+Space' }],
	['unregisterHotkeys', [], 'plugin:global-shortcut|unregister_all', {}],
	['updateCheck', [], 'plugin:updater|check', {}],
	['updateDownload', [], 'plugin:updater|download', {}],
	['updateInstall', [], 'plugin:updater|install', {}],
	['notificationsAllowed', [], 'plugin:notification|is_permission_granted', {}],
	['requestNotifications', [], 'plugin:notification|request_permission', {}],
	['notify', ['T', 'B'], 'plugin:notification|notify', { options: { title: 'T', body: 'B' } }],
	['appReplaced', [], 'app_replaced', {}],
	['windowsUpdateDownload', ['https://x/u.exe', 'sig'], 'win_update_download', { url: 'https://x/u.exe', signature: 'sig' }],
	['windowsUpdateApply', [], 'win_update_apply', {}],
	['logUi', ['x'], 'log_ui', { message: 'x' }],
	['openUrl', ['https://x/'], 'plugin:opener|open_url', { url: 'https://x/' }],
	['httpOpen', [{ url: 'https://x/', method: 'GET', headers: [], data: null, connectTimeout: 5 }], 'plugin:http|fetch', { clientConfig: { url: 'https://x/', method: 'GET', headers: [], data: null, connectTimeout: 5 } }],
	['httpSend', [7], 'plugin:http|fetch_send', { rid: 7 }],
	['httpBody', [7], 'plugin:http|fetch_read_body', { rid: 7 }],
	['httpCancel', [7], 'plugin:http|fetch_cancel', { rid: 7 }],
];

describe('nativeBridge', () => {
	it('has one table row per method', () => {
		expect(table.map((row) => row[0]).sort()).toEqual(Object.keys(nativeBridge).sort());
	});

	it.each(table)(
		'%s sends its command with exactly its arguments',
		async (method, params, cmd, args) => {
			shell.answer(cmd, (got: unknown) => ({ echoed: got }));
			const call = (nativeBridge[method] as (...p: unknown[]) => Promise<unknown>)(...params);
			expect(shell.calls).toEqual([{ cmd, args }]);
			// Keys exactly as listed: no extra ones, none left undefined.
			expect(Object.keys(shell.calls[0]!.args)).toEqual(Object.keys(args));
			await expect(call).resolves.toEqual({ echoed: args });
		},
	);

	it("returns the shell's own promise, so a rejection stays the plain error text", async () => {
		const pending = Promise.reject('No open window matches “word”.');
		pending.catch(() => {});
		window.__TOLVY__ = { invoke: () => pending, listen: () => () => {} };
		const call = nativeBridge.windowRead('word', '', []);
		expect(call).toBe(pending);
		await expect(call).rejects.toBe('No open window matches “word”.');
	});

	it('sends the recorder settings object itself', () => {
		const settings = { running: false };
		nativeBridge.recorderSet(settings);
		expect(shell.calls[0]!.args).toBe(settings);
	});

	it('rejects every call without a shell instead of throwing', async () => {
		delete window.__TOLVY__;
		await expect(nativeBridge.stats()).rejects.toBe(NO_SHELL);
		await expect(invoke('app_replaced')).rejects.toBe(NO_SHELL);
		expect(() => onHearing(() => {})()).not.toThrow();
	});
});

describe('events', () => {
	it('passes well-formed payloads and drops malformed ones', () => {
		const heard: unknown[] = [];
		onScreenChanged((id) => heard.push(['screen-changed', id]));
		onRecorderStatus((status) => heard.push(['recorder-status', status]));
		onHearing((on) => heard.push(['hearing', on]));
		onUtterance((wav) => heard.push(['utterance', wav]));

		const status = { running: true, text: 'Saved: Mail', saved: 3 };
		const cases: [string, unknown, boolean][] = [
			['screen-changed', 42, true],
			['screen-changed', '42', false],
			['screen-changed', Number.NaN, false],
			['screen-changed', null, false],
			['recorder-status', status, true],
			['recorder-status', { running: 'yes', text: '', saved: 0 }, false],
			['recorder-status', { running: true, text: 'Idle' }, false],
			['recorder-status', null, false],
			['recorder-status', [true, 'Idle', 0], false],
			['hearing', false, true],
			['hearing', 0, false],
			['utterance', 'UklGRg==', true],
			['utterance', { wav: 'x' }, false],
			['utterance', undefined, false],
		];
		for (const [event, payload] of cases) expect(() => shell.emit(event, payload)).not.toThrow();
		expect(heard).toEqual(cases.filter((c) => c[2]).map(([event, payload]) => [event, payload]));
	});

	it('stops hearing an event once unlistened', () => {
		const ids: number[] = [];
		const stop = onScreenChanged((id) => ids.push(id));
		shell.emit('screen-changed', 1);
		stop();
		shell.emit('screen-changed', 2);
		expect(ids).toEqual([1]);
	});
});

describe('base64ToBytes', () => {
	it.each([
		['', []],
		['AA==', [0]],
		['AAE=', [0, 1]],
		['/+8A', [255, 239, 0]],
		['UklGRg', [82, 73, 70, 70]],
	])('%j', (text, bytes) => {
		expect(Array.from(base64ToBytes(text))).toEqual(bytes);
	});

	it('gives every byte value back', () => {
		const all = Uint8Array.from({ length: 256 }, (_, i) => i);
		expect(base64ToBytes(Buffer.from(all).toString('base64'))).toEqual(all);
	});

	it('refuses text that is not Base64', () => {
		expect(() => base64ToBytes('no*base64')).toThrow();
	});
});

describe('openUrl', () => {
	it.each([
		[
			'https://x/terms',
			'Operation not supported',
			"No web browser is set to open links on this computer. Set a default browser in your desktop's settings, or open https://x/terms in a browser yourself.",
		],
		[
			'mailto:help@x.is',
			'Failed to find default application for content type ‘x-scheme-handler/mailto’',
			"No program on this computer opens e-mail links. Set a default e-mail program in your desktop's settings, or write to help@x.is yourself.",
		],
		[
			'https://x/',
			'the address https://x/ is not allowed to be opened',
			'the address https://x/ is not allowed to be opened',
		],
	])('opening %s that fails with %j says %j', async (url, reason, text) => {
		shell.reject('plugin:opener|open_url', reason);
		await expect(openUrl(url)).rejects.toThrow(text);
	});
});
