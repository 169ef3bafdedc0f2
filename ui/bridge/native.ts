// The back end's commands and the operations of the shell's components, one typed method each:
// the page calls nothing of the back end any other way.
import { invoke } from './shell';
import type {
	FrameRow,
	HttpAnswer,
	HttpClientConfig,
	Permissions,
	RecorderSettings,
	RecorderStatus,
	ScreenSnapshot,
	SshResult,
	SyncFrame,
	Target,
	TextBox,
	ToolContent,
	WindowInfo,
} from './types';

/**
 * One method per back-end command. Each sends exactly its own argument keys and returns the
 * shell's promise untouched: it resolves with the command's JSON value and rejects with the
 * command's error text. Nothing here retries, converts, caches or catches; callers decide.
 */
export const nativeBridge = {
	search: (query: string, since: number, until: number, filterApp: string | null, limit: number) =>
		invoke<FrameRow[]>('memory_search', { query, since, until, filterApp, limit }),
	range: (since: number, until: number, limit: number) =>
		invoke<FrameRow[]>('memory_range', { since, until, limit }),
	frame: (id: number) => invoke<FrameRow | null>('memory_get', { id }),
	stats: () => invoke<[frames: number, bytes: number]>('memory_stats', {}),
	erase: () => invoke<null>('memory_erase', {}),
	unsynced: (limit: number) => invoke<SyncFrame[]>('memory_unsynced', { limit }),
	markSynced: (items: [id: number, lastSeen: number][]) =>
		invoke<null>('memory_mark_synced', { items }),
	importFrames: (items: SyncFrame[]) => invoke<number>('memory_import', { items }),
	resetSync: () => invoke<null>('memory_reset_sync', {}),
	computerName: () => invoke<string>('computer_name', {}),
	windowsList: (excluded: string[]) => invoke<WindowInfo[]>('windows_list', { excluded }),
	windowRead: (app: string, title: string | null, excluded: string[]) =>
		invoke<[app: string, title: string, text: string]>('window_read', { app, title, excluded }),
	ssh: (target: Target, command: string, timeout: number) =>
		invoke<SshResult>('ssh_run', { target, command, timeout }),
	screen: () => invoke<ScreenSnapshot[]>('screen_now', {}),
	recorderStatus: () => invoke<RecorderStatus>('recorder_status', {}),
	// The settings object goes out as it is: only the keys it holds change.
	recorderSet: (settings: RecorderSettings) =>
		invoke<null>('recorder_set', settings as Record<string, unknown>),
	permissions: () => invoke<Permissions>('permissions', {}),
	requestPermission: (kind: string) => invoke<null>('permission_request', { kind }),
	secret: (account: string) => invoke<string | null>('secret_get', { account }),
	setSecret: (account: string, value: string) => invoke<null>('secret_set', { account, value }),
	openApp: (name: string) => invoke<null>('open_app', { name }),
	clipboard: (text: string) => invoke<null>('set_clipboard', { text }),
	saveNote: (title: string, text: string) => invoke<string>('save_note', { title, text }),
	computer: (name: string, input: Record<string, unknown>) =>
		invoke<ToolContent>('computer_action', { name, input }),
	pushStart: () => invoke<null>('audio_push_start', {}),
	pushStop: () => invoke<string | null>('audio_push_stop', {}),
	ambientStart: () => invoke<null>('audio_ambient_start', {}),
	ambientStop: () => invoke<null>('audio_ambient_stop', {}),
	mute: (muted: boolean) => invoke<null>('audio_mute', { muted }),
	oauthListen: () => invoke<number>('oauth_listen', {}),
	oauthWait: (port: number, state: string) =>
		invoke<Record<string, string>>('oauth_wait', { port, state }),
	chatSave: (id: string, json: string) => invoke<null>('chat_save', { id, json }),
	chatLoad: (id: string) => invoke<string | null>('chat_load', { id }),
	overlay: (text: string | null) => invoke<null>('overlay', { text }),
	pointer: (x: number, y: number) => invoke<null>('pointer', { x, y }),
	pointerHide: () => invoke<null>('pointer_hide', {}),
	screenTextBoxes: () => invoke<TextBox[][]>('screen_text_boxes', {}),
	wakeDisplay: () => invoke<null>('wake_display', {}),
	screenLocked: () => invoke<boolean>('screen_locked', {}),
	keepAwake: (on: boolean) => invoke<null>('keep_awake', { on }),
	logUi: (message: string) => invoke<null>('log_ui', { message }),
	// The shell's own plugins: the program, its window, start at login, hot keys, updates, the
	// system's default programs.
	appVersion: () => invoke<string>('plugin:app|version'),
	restart: () => invoke<null>('plugin:process|restart'),
	windowUnminimize: () => invoke<null>('plugin:window|unminimize', {}),
	windowShow: () => invoke<null>('plugin:window|show', {}),
	windowFocus: () => invoke<null>('plugin:window|set_focus', {}),
	startsAtLogin: () => invoke<boolean>('plugin:autostart|is_enabled', {}),
	setStartAtLogin: (on: boolean) =>
		invoke<null>(`plugin:autostart|${on ? 'enable' : 'disable'}`, {}),
	hotkeyRegistered: (shortcut: string) =>
		invoke<boolean>('plugin:global-shortcut|is_registered', { shortcut }),
	registerHotkey: (shortcut: string) =>
		invoke<null>('plugin:global-shortcut|register', { shortcut }),
	unregisterHotkeys: () => invoke<null>('plugin:global-shortcut|unregister_all', {}),
	updateCheck: () => invoke<Record<string, unknown> | null>('plugin:updater|check'),
	updateDownload: () => invoke<null>('plugin:updater|download'),
	updateInstall: () => invoke<null>('plugin:updater|install'),
	notificationsAllowed: () => invoke<boolean>('plugin:notification|is_permission_granted'),
	requestNotifications: () => invoke<unknown>('plugin:notification|request_permission'),
	notify: (title: string, body: string) =>
		invoke<null>('plugin:notification|notify', { options: { title, body } }),
	openUrl: (url: string) => invoke<null>('plugin:opener|open_url', { url }),
	appReplaced: () => invoke<boolean>('app_replaced'),
	windowsUpdateDownload: (url: string, signature: string) =>
		invoke<null>('win_update_download', { url, signature }),
	windowsUpdateApply: () => invoke<null>('win_update_apply'),
	// The shell's HTTP component: a request is made, sent and its body read as three calls, so
	// the status and headers arrive before the body.
	httpOpen: (clientConfig: HttpClientConfig) =>
		invoke<number>('plugin:http|fetch', { clientConfig }),
	httpSend: (rid: number) => invoke<HttpAnswer>('plugin:http|fetch_send', { rid }),
	httpBody: (rid: number) => invoke<string>('plugin:http|fetch_read_body', { rid }),
	httpCancel: (rid: number) => invoke<null>('plugin:http|fetch_cancel', { rid }),
};

export type NativeBridge = typeof nativeBridge;
