// The user's settings: what is read, stored and refused, the server's defaults, the recorder's.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../test/fake-shell';

async function load(stored: Record<string, string> = {}) {
	localStorage.clear();
	for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
	vi.resetModules();
	return import('./settings.svelte');
}

beforeEach(() => localStorage.clear());

describe('settings', () => {
	it('starts from the defaults and reads what is stored, each value by itself', async () => {
		const { settingsState, settingDefaults } = await load({
			'pref.speechRate': '1.5',
			'pref.excluded': '["KeePassXC", 3]',
			'pref.chatView': '"all"',
			'pref.recording': 'false',
		});
		expect({ ...settingsState, excluded: [...settingsState.excluded] }).toEqual({
			...settingDefaults(),
			speechRate: 1.5,
			excluded: ['KeePassXC'],
			chatView: 'all',
			recording: false,
		});
		expect(Object.keys(settingDefaults())).toHaveLength(13);
	});

	it.each([
		['pref.speechRate', '1,5', 'speechRate', 1.15],
		['pref.speechRate', '"fast"', 'speechRate', 1.15],
		['pref.interval', 'null', 'interval', 8],
		['pref.allowControl', '"yes"', 'allowControl', true],
		[
			'pref.excluded',
			'{}',
			'excluded',
			['1Password', 'Bitwarden', 'Keychain Access', 'Passwords', 'KeePassXC', 'Passwords and Keys'],
		],
	])('an unreadable %s (%s) reads as its default', async (key, text, field, value) => {
		const { settingsState } = await load({ [key]: text });
		expect(settingsState[field as 'speechRate']).toEqual(value);
	});

	it('stores each change as JSON and refuses a value of the wrong type', async () => {
		const { settingsState, setSetting, readSetting } = await load();
		expect(setSetting('excluded', ['Vault'])).toBe(true);
		expect(localStorage.getItem('pref.excluded')).toBe('["Vault"]');
		expect(setSetting('interval', '5' as unknown as number)).toBe(false);
		expect(settingsState.interval).toBe(8);
		expect(localStorage.getItem('pref.interval')).toBeNull();
		expect(readSetting('missing', 'x')).toBe('x');
	});

	it('follows the server defaults until the user sets a value, without storing them', async () => {
		const { settingsState, setSetting, applyServerDefaults } = await load({
			'pref.textDays': '30',
		});
		applyServerDefaults({ interval: 5, textDays: 7 });
		expect([settingsState.interval, settingsState.textDays]).toEqual([5, 30]);
		expect(localStorage.getItem('pref.interval')).toBeNull();
		applyServerDefaults({ interval: 'soon' });
		expect(settingsState.interval).toBe(5);

		setSetting('interval', 10);
		applyServerDefaults({ interval: 5 });
		expect(settingsState.interval).toBe(10);
		localStorage.removeItem('pref.interval');
		applyServerDefaults({ interval: 5 });
		expect(settingsState.interval).toBe(5);
	});

	it('hands each recorder setting to the recorder under its own name, and a refused value not at all', async () => {
		const shell = installFakeShell();
		const { settingsState, setRecorderSetting } = await load();
		setRecorderSetting('recording', false);
		setRecorderSetting('interval', 20);
		setRecorderSetting('textDays', 30);
		setRecorderSetting('excluded', ['Vault']);
		setRecorderSetting('interval', '5' as unknown as number);
		expect(shell.argsOf('recorder_set')).toEqual([
			{ running: false },
			{ interval: 20 },
			{ textDays: 30 },
			{ excluded: ['Vault'] },
		]);
		expect(settingsState.interval).toBe(20);
		expect(localStorage.getItem('pref.textDays')).toBe('30');
	});
});
