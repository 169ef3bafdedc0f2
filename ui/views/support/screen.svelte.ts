// What the tickets view shows and does, for either side: the list, one ticket's thread, the new
// ticket form. Every action clears the error, runs while busy and shows its failure's text.
import { errorText, uiLocale, uiText } from '../../bridge';
import {
	createTicket,
	getAdminTicket,
	getTicket,
	listAdminTickets,
	listTickets,
	replyAsAdmin,
	replyToTicket,
	setTicketStatus,
	type SupportTicket,
	type TicketMessage,
} from './tickets.svelte';

export const SUBJECT_MAX = 160;

export function statusName(status: string): string {
	if (status === 'open') return uiText('Open', 'Opinn');
	if (status === 'answered') return uiText('Answered', 'Svarað');
	if (status === 'closed') return uiText('Closed', 'Lokað');
	return status;
}

/** Day of the month, short month, hour and minute, in the UI's locale. */
export function ticketTime(seconds: number | undefined): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds)) return '';
	return new Intl.DateTimeFormat(uiLocale(), {
		day: 'numeric',
		month: 'short',
		hour: '2-digit',
		minute: '2-digit',
	}).format(new Date(seconds * 1000));
}

/** The details a ticket was made with, for support: "version: 1.2 · lang: en". */
export function metaLine(meta: SupportTicket['meta']): string {
	if (meta === undefined || meta === null) return '';
	if (typeof meta === 'string') return meta;
	return Object.entries(meta)
		.map(([key, value]) => `${key}: ${typeof value === 'string' ? value : JSON.stringify(value)}`)
		.join(' · ');
}

export function authorName(message: TicketMessage, ticket: SupportTicket, admin: boolean): string {
	if (message.author === 'admin') return uiText('Tolvy support', 'Þjónusta Tolvy');
	return admin ? (ticket.email ?? '') : uiText('You', 'Þú');
}

export function isOwnMessage(message: TicketMessage, admin: boolean): boolean {
	return message.author === (admin ? 'admin' : 'user');
}

export type TicketFilter = 'open' | 'answered' | 'closed' | 'all';

export class TicketsScreen {
	readonly admin: boolean;
	list = $state<SupportTicket[]>([]);
	ticket = $state<SupportTicket | null>(null);
	filter = $state<TicketFilter>('open');
	formOpen = $state(false);
	subject = $state('');
	body = $state('');
	reply = $state('');
	error = $state('');
	busy = $state(false);

	constructor(admin: boolean) {
		this.admin = admin;
	}

	get canSend(): boolean {
		return !this.busy && this.reply.trim() !== '';
	}

	get canCreate(): boolean {
		return !this.busy && this.subject.trim() !== '' && this.body.trim() !== '';
	}

	/** The thread takes a reply unless the user's own ticket is closed. */
	get takesReply(): boolean {
		return this.ticket !== null && (this.admin || this.ticket.status !== 'closed');
	}

	private async run(action: () => Promise<void>): Promise<void> {
		this.error = '';
		this.busy = true;
		try {
			await action();
		} catch (failure) {
			this.error = errorText(failure);
		} finally {
			this.busy = false;
		}
	}

	private async loadList(): Promise<void> {
		this.list = this.admin
			? await listAdminTickets(this.filter === 'all' ? '' : this.filter)
			: await listTickets();
	}

	private async openTicket(id: number | string): Promise<void> {
		this.ticket = this.admin ? await getAdminTicket(id) : await getTicket(id);
		this.reply = '';
		await this.loadList();
	}

	load(): Promise<void> {
		return this.run(() => this.loadList());
	}

	show(id: number | string): Promise<void> {
		return this.run(() => this.openTicket(id));
	}

	back(): Promise<void> {
		this.ticket = null;
		return this.load();
	}

	setStatus(status: 'open' | 'closed'): Promise<void> {
		const id = this.ticket?.id;
		if (id === undefined) return Promise.resolve();
		return this.run(async () => {
			await setTicketStatus(id, status);
			await this.openTicket(id);
		});
	}

	send(close = false): Promise<void> {
		const id = this.ticket?.id;
		const text = this.reply.trim();
		if (id === undefined || text === '') return Promise.resolve();
		return this.run(async () => {
			if (this.admin) await replyAsAdmin(id, text, close);
			else await replyToTicket(id, text);
			await this.openTicket(id);
		});
	}

	submit(): Promise<void> {
		const subject = this.subject.trim();
		const body = this.body.trim();
		if (subject === '' || body === '') return Promise.resolve();
		return this.run(async () => {
			const made = await createTicket(subject.slice(0, SUBJECT_MAX), body);
			this.formOpen = false;
			this.subject = '';
			this.body = '';
			await this.loadList();
			await this.openTicket(made.id);
		});
	}
}
