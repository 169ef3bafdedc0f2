// What the administrators' console holds and does. Every action clears the success and error
// texts, runs, and shows its failure's message; nothing is busy-guarded, so the last answer wins.
import { errorText, uiText } from '../../bridge';
import { serverApi } from '../../server';
import { type Bot, newId, team } from '../../stores';
import { checkedCurrency, parseCredits } from './parse';

export type AdminTab = 'status' | 'keys' | 'settings' | 'pricing' | 'bots' | 'users' | 'tickets';

export const ADMIN_TABS: { id: AdminTab; label: () => string }[] = [
	{ id: 'status', label: () => uiText('Status', 'Staða') },
	{ id: 'keys', label: () => uiText('Keys', 'Lyklar') },
	{ id: 'settings', label: () => uiText('Settings', 'Stillingar') },
	{ id: 'pricing', label: () => uiText('Pricing', 'Verð') },
	{ id: 'bots', label: () => uiText('Bots', 'Bottar') },
	{ id: 'users', label: () => uiText('Users', 'Notendur') },
	{ id: 'tickets', label: () => uiText('Tickets', 'Miðar') },
];

/** The server's keys, in the console's order; the labels are the same in both languages. */
export const KEY_IDS = [
	{ id: 'anthropic', label: 'Anthropic (Claude)' },
	{ id: 'openai', label: 'OpenAI' },
	{ id: 'azure', label: 'Azure Speech' },
	{ id: 'stripe', label: 'Stripe secret key' },
	{ id: 'stripeWebhook', label: 'Stripe webhook secret' },
	{ id: 'googleClientId', label: 'Google OAuth Client ID' },
	{ id: 'googleClientSecret', label: 'Google OAuth Client Secret' },
] as const;

export interface Usage {
	calls?: number;
	costUsd?: number;
	revenueUsd?: number;
}

export interface ServiceError {
	ref: string;
	at: number;
	userId?: number;
	message: string;
}

export interface AdminStatus {
	server: { version: string; model: string };
	users: { total: number; active24h: number; subscribers: number };
	usage24h: Usage;
	usage30d: Usage;
	creditsOutstanding: number;
	keys: Record<string, boolean>;
	serviceErrors?: ServiceError[];
}

export interface Offer {
	name?: string;
	nameIs?: string;
	credits?: number;
	amount?: number;
	features?: string[];
	featuresIs?: string[];
	[other: string]: unknown;
}

/** The server's whole configuration: kept as it came, edited in place and sent back whole. */
export interface ServerConfig {
	model?: string;
	levels?: { balanced?: string; fast?: string; [other: string]: unknown };
	defaults?: { aiLevel?: string; [other: string]: unknown };
	registrationOpen?: boolean;
	effort?: string;
	promptAddon?: string;
	tts?: { provider?: string; [other: string]: unknown };
	stt?: { prompt?: string; [other: string]: unknown };
	announcement?: string;
	markup?: number;
	signupCredits?: number | null;
	currency?: string;
	packs?: Offer[];
	plans?: Offer[];
	bots?: Bot[];
	[other: string]: unknown;
}

export interface AdminUser {
	id: number;
	email: string;
	credits: number;
	unlimited: boolean;
	plan: string | null;
}

/** At most this many service errors are shown. */
export const SHOWN_ERRORS = 15;

export class AdminScreen {
	tab = $state<AdminTab>('status');
	status = $state<AdminStatus | null>(null);
	keys = $state<Record<string, string>>({});
	google = $state<{ redirectUri?: string }>({});
	config = $state<ServerConfig | null>(null);
	users = $state<AdminUser[]>([]);
	pendingKeys = $state<Record<string, string>>({});
	filter = $state('');
	pendingCredits = $state<Record<number, string>>({});
	success = $state('');
	error = $state('');

	/** The users whose address holds the filter text exactly (case counts). */
	get shownUsers(): AdminUser[] {
		return this.users.filter((user) => user.email.includes(this.filter));
	}

	async run(action: () => Promise<void>): Promise<void> {
		this.success = '';
		this.error = '';
		try {
			await action();
		} catch (failure) {
			this.error = errorText(failure);
		}
	}

	/** The five loads in order; the first failure stops the rest. */
	load(): Promise<void> {
		return this.run(async () => {
			this.status = await serverApi.json<AdminStatus>('v1/admin/status');
			this.keys = await serverApi.json<Record<string, string>>('v1/admin/secrets');
			this.google = await serverApi.json<{ redirectUri?: string }>('v1/admin/google');
			const config = await serverApi.json<ServerConfig>('v1/admin/config');
			config.currency = checkedCurrency(config.currency);
			this.config = config;
			await this.loadUsers();
		});
	}

	private async loadUsers(): Promise<void> {
		this.users = await serverApi.json<AdminUser[]>('v1/admin/users');
	}

	saveKeys(): Promise<void> {
		return this.run(async () => {
			const typed: Record<string, string> = {};
			for (const [id, text] of Object.entries(this.pendingKeys)) {
				if (text !== '') typed[id] = text;
			}
			this.keys = await serverApi.json<Record<string, string>>('v1/admin/secrets', 'PUT', typed);
			this.pendingKeys = {};
			this.success = uiText('Saved', 'Vistað');
		});
	}

	saveConfig(): Promise<void> {
		return this.run(async () => {
			const answer = await serverApi.json<ServerConfig & { stripeSync?: string }>(
				'v1/admin/config',
				'PUT',
				this.config,
			);
			const { stripeSync, ...saved } = answer;
			this.config = saved;
			const done = uiText(
				'Saved — applies to everyone on their next refresh.',
				'Vistað — gildir hjá öllum við næstu uppfærslu.',
			);
			this.success = typeof stripeSync === 'string' ? `${done} ${stripeSync}` : done;
		});
	}

	/** A copy of one of the user's own bots for everyone, without the user's connections. */
	shareBot(id: string): void {
		const config = this.config;
		const bot = team.bots.find((candidate) => candidate.id === id);
		if (!config || !bot) return;
		const copy: Bot = {
			...$state.snapshot(bot),
			id: newId(),
			fromAdmin: true,
			mcpServers: [],
			apis: [],
		};
		if (!Array.isArray(config.bots)) config.bots = [];
		config.bots.push(copy);
	}

	removeSharedBot(index: number): void {
		this.config?.bots?.splice(index, 1);
	}

	/** "Set" puts the balance at the number; "+/−" adds it (a minus takes away). */
	changeCredits(user: AdminUser, add: boolean): Promise<void> {
		return this.run(async () => {
			const credits = parseCredits(this.pendingCredits[user.id] ?? '');
			if (credits === null) {
				this.error = uiText('Enter a whole number.', 'Sláðu inn heila tölu.');
				return;
			}
			await serverApi.json(`v1/admin/users/${user.id}/credits`, add ? 'POST' : 'PUT', {
				credits,
				reason: 'manual',
			});
			delete this.pendingCredits[user.id];
			await this.loadUsers();
		});
	}
}
