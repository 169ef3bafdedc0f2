// The user's settings, each stored as JSON text under "pref.<name>". Those the back end acts on
// too (the recorder's, keeping the computer awake) are changed with the setters that also tell it.
import { nativeBridge } from '../bridge';

export interface Settings {
	interval: number;
	textDays: number;
	recording: boolean;
	excluded: string[];
	sttLanguage: string;
	readAloud: boolean;
	speechRate: number;
	replyOnlyWhenNamed: boolean;
	allowControl: boolean;
	confirmActions: boolean;
	aiLevel: string;
	keepAwake: boolean;
	chatView: string;
}

export type SettingKey = keyof Settings;

const DEFAULTS: Settings = {
	interval: 8,
	textDays: 0,
	recording: true,
	// The password managers' windows are never recorded: those of macOS and Linux desktops alike.
	excluded: [
		'1Password',
		'Bitwarden',
		'Keychain Access',
		'Passwords',
		'KeePassXC',
		'Passwords and Keys',
	],
	sttLanguage: '',
	readAloud: false,
	speechRate: 1.15,
	replyOnlyWhenNamed: false,
	allowControl: true,
	confirmActions: false,
	aiLevel: '',
	keepAwake: false,
	chatView: 'this',
};

/** A fresh copy of every default. */
export function settingDefaults(): Settings {
	return { ...DEFAULTS, excluded: [...DEFAULTS.excluded] };
}

export const SETTING_KEYS = Object.keys(DEFAULTS) as SettingKey[];

export function isSettingKey(key: string): key is SettingKey {
	return Object.hasOwn(DEFAULTS, key);
}

const storageKey = (key: string) => `pref.${key}`;

function stored(key: string): string | null {
	try {
		return localStorage.getItem(storageKey(key));
	} catch {
		return null;
	}
}

/** The stored value parsed as JSON; the default when it is missing or not JSON. */
export function readSetting<T>(key: string, fallback: T): T {
	const text = stored(key);
	if (text === null) return fallback;
	try {
		return JSON.parse(text) as T;
	} catch {
		return fallback;
	}
}

/** A value fits a setting when it has its default's type; lists keep only their texts. */
function fitted<K extends SettingKey>(key: K, value: unknown): Settings[K] | undefined {
	const fallback = DEFAULTS[key];
	if (Array.isArray(fallback)) {
		return Array.isArray(value)
			? (value.filter((entry) => typeof entry === 'string') as Settings[K])
			: undefined;
	}
	if (typeof fallback === 'number') {
		return typeof value === 'number' && Number.isFinite(value) ? (value as Settings[K]) : undefined;
	}
	return typeof value === typeof fallback ? (value as Settings[K]) : undefined;
}

function loadSettings(): Settings {
	const settings = settingDefaults();
	for (const key of SETTING_KEYS) {
		const value = fitted(key, readSetting<unknown>(key, undefined));
		// A stored value of another type (an older or hand-edited page) reads as the default.
		if (value !== undefined) (settings as unknown as Record<string, unknown>)[key] = value;
	}
	return settings;
}

export const settingsState = $state(loadSettings());

/** Sets the field and stores it. A value of the wrong type (from a peer) is refused. */
export function setSetting<K extends SettingKey>(key: K, value: Settings[K]): boolean {
	const fit = fitted(key, value);
	if (fit === undefined) return false;
	settingsState[key] = fit;
	try {
		localStorage.setItem(storageKey(key), JSON.stringify(fit));
	} catch {
		// Writes are not checked.
	}
	return true;
}

/** The settings the screen recorder follows, and the name the recorder knows each by. */
const RECORDER_FIELDS = {
	recording: 'running',
	interval: 'interval',
	textDays: 'textDays',
	excluded: 'excluded',
} as const;

export type RecorderSettingKey = keyof typeof RECORDER_FIELDS;

/**
 * Stores a recorder setting and hands the new value to the recorder at once. A refusal reaches
 * the UI log; the setting stays changed.
 */
export function setRecorderSetting<K extends RecorderSettingKey>(key: K, value: Settings[K]): void {
	if (!setSetting(key, value)) return;
	void nativeBridge.recorderSet({ [RECORDER_FIELDS[key]]: value });
}

/** Stores whether the computer is kept awake and tells the back end; its failure is dropped. */
export function setKeepAwake(on: boolean): void {
	setSetting('keepAwake', on);
	nativeBridge.keepAwake(on).catch(() => {});
}

/**
 * The server's defaults for the recorder interval and text retention: they apply only while the
 * user never stored a value of their own, and they are not stored.
 */
export function applyServerDefaults(defaults: unknown): void {
	if (typeof defaults !== 'object' || defaults === null) return;
	const given = defaults as Record<string, unknown>;
	for (const key of ['interval', 'textDays'] as const) {
		const value = given[key];
		if (typeof value === 'number' && Number.isFinite(value) && stored(key) === null)
			settingsState[key] = value;
	}
}
