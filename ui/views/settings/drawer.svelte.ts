// The settings drawer: its tabs, the small rules its tabs share (sizes, the left-out apps, the
// server copy's status line, a new bot, which bots may be deleted), and its state while it is
// open: the error line and the one action wrapper, the permissions it keeps reading, the memory
// figures, start at login and the add form's fields. That state is dropped with the drawer.
import {
	errorText,
	nativeBridge,
	type Permissions,
	uiLocale,
	uiNumber,
	uiText,
} from '../../bridge';
import type { ConnectionKind } from '../../connections';
import { addBot, type Bot, colorFor, makeBot, team } from '../../stores';

export type TabId =
	'account' | 'bots' | 'connections' | 'voice' | 'memory' | 'control' | 'help' | 'admin';

export interface Tab {
	id: TabId;
	label: string;
}

/** The tabs in their order; Admin only for administrators. */
export function drawerTabs(admin: boolean): Tab[] {
	const tabs: Tab[] = [
		{ id: 'account', label: uiText('Account', 'Aðgangur') },
		{ id: 'bots', label: uiText('Bots', 'Bottar') },
		{ id: 'connections', label: uiText('Connections', 'Tengingar') },
		{ id: 'voice', label: uiText('Voice', 'Rödd') },
		{ id: 'memory', label: uiText('Memory', 'Minni') },
		{ id: 'control', label: uiText('Control', 'Stjórn') },
		{ id: 'help', label: uiText('Help', 'Hjálp') },
	];
	if (admin) tabs.push({ id: 'admin', label: uiText('Admin', 'Stjórnun') });
	return tabs;
}

/** "999 KB", "1.5 MB", "2.0 GB" ("1,5 MB" in Icelandic): above a billion bytes in GB, above a million in MB. */
export function formatBytes(bytes: number): string {
	if (bytes > 1e9) return `${uiNumber(bytes / 1e9, 1)} GB`;
	if (bytes > 1e6) return `${uiNumber(bytes / 1e6, 1)} MB`;
	return `${uiNumber(Math.round(bytes / 1000))} KB`;
}

/** The excluded-apps area's text as a list: one name a line, trimmed, blank lines dropped. */
export function excludedList(text: string): string[] {
	return text
		.split('\n')
		.map((line) => line.trim())
		.filter((line) => line !== '');
}

export interface SyncView {
	running: boolean;
	error: string | null;
	last: number;
}

/** The server storage's status line. */
export function syncStatusText({ running, error, last }: SyncView): string {
	if (running) return uiText('Syncing…', 'Samstilli…');
	if (error) return `! ${error}`;
	if (last > 0) {
		const time = new Date(last).toLocaleTimeString(uiLocale());
		return `${uiText('Up to date', 'Uppfært')} ${time}`;
	}
	return '…';
}

export interface ConnectionForm {
	kind: ConnectionKind;
	name: string;
	url: string;
	headerName: string;
	secret: string;
	identity: string;
	confirm: boolean;
}

export function emptyConnectionForm(kind: ConnectionKind = 'mcp'): ConnectionForm {
	return {
		kind,
		name: '',
		url: '',
		headerName: 'Authorization',
		secret: '',
		identity: '',
		confirm: true,
	};
}

/** Adds a fresh bot to the team and answers it. */
export function addNewBot(): Bot {
	const bot = makeBot(
		uiText('New bot', 'Nýr botti'),
		'sparkle',
		colorFor(String(Date.now())),
		uiText(
			'Describe who this bot is and what it should do.',
			'Lýstu hver bottinn er og hvað hann á að gera.',
		),
	);
	addBot(bot);
	return bot;
}

/** Only a user's bot that does not lead the team can be deleted or made the lead. */
export function isSecondaryUserBot(id: string): boolean {
	return id !== team.mainId && team.bots.some((bot) => bot.id === id);
}

const PERMISSIONS_MS = 1500;

function isPermissions(value: unknown): value is Permissions {
	if (typeof value !== 'object' || value === null) return false;
	const given = value as Record<string, unknown>;
	return ['screen', 'accessibility', 'microphone'].every((key) => typeof given[key] === 'boolean');
}

export class DrawerState {
	error = $state('');
	permissions = $state<Permissions>({ screen: true, accessibility: true, microphone: true });
	stats = $state<[frames: number, bytes: number]>([0, 0]);
	startAtLogin = $state(false);
	form = $state(emptyConnectionForm());
	secretHint = $state('');
	adding = $state(false);
	#timer: ReturnType<typeof setInterval> | undefined;

	/** Clears the error line, runs the action, and shows its failure there. Never rejects. */
	async runReported(action: () => Promise<unknown> | unknown): Promise<void> {
		this.error = '';
		try {
			await action();
		} catch (error) {
			this.error = errorText(error);
		}
	}

	/** The figures and states the drawer reads when it opens; the permissions then keep coming. */
	open(): void {
		void this.readStats();
		void this.readStartAtLogin();
		void this.readPermissions();
		this.#timer = setInterval(() => void this.readPermissions(), PERMISSIONS_MS);
	}

	close(): void {
		clearInterval(this.#timer);
		this.#timer = undefined;
	}

	async readPermissions(): Promise<void> {
		try {
			const answer = await nativeBridge.permissions();
			if (isPermissions(answer)) this.permissions = answer;
		} catch {
			// The last answer stays.
		}
	}

	async readStats(): Promise<void> {
		try {
			const answer = await nativeBridge.stats();
			if (Array.isArray(answer) && answer.length === 2) this.stats = [answer[0], answer[1]];
		} catch {
			// The figures stay as they were.
		}
	}

	async readStartAtLogin(): Promise<void> {
		try {
			this.startAtLogin = (await nativeBridge.startsAtLogin()) === true;
		} catch {
			this.startAtLogin = false;
		}
	}

	async setStartAtLogin(on: boolean): Promise<void> {
		await this.runReported(() => nativeBridge.setStartAtLogin(on));
		await this.readStartAtLogin();
	}

	/** Erases the screen memory; a failure leaves the figures as they were. */
	async eraseMemory(): Promise<void> {
		await this.runReported(async () => {
			await nativeBridge.erase();
			await this.readStats();
		});
	}
}
