// The support tickets on the product server: the calls, the counters the badges show, and the
// poll that tells the user of a new reply.
import { untrack } from 'svelte';
import { languageState, nativeBridge, uiText } from '../../bridge';
import { serverApi } from '../../server';
import { accountState, isAdmin } from '../../stores';

export const POLL_MS = 180_000;

export interface TicketMessage {
	id: number | string;
	author: string;
	body: string;
	createdAt: number;
}

export interface SupportTicket {
	id: number | string;
	subject: string;
	status: string;
	unread?: boolean | number;
	email?: string;
	updatedAt?: number;
	meta?: Record<string, unknown> | string;
	messages?: TicketMessage[];
}

export const ticketState = $state({ unread: 0, adminOpen: 0 });

type Json = Record<string, unknown>;

// The counters belong to whoever is signed in when an answer arrives; an answer for someone who
// has since signed out must not show on the next user's badges.
const signedInAs = () => accountState.user?.email ?? null;

const count = (value: unknown) => (typeof value === 'number' && Number.isFinite(value) ? value : 0);
const ticketList = (value: unknown) => (Array.isArray(value) ? (value as SupportTicket[]) : []);
const route = (id: number | string) => encodeURIComponent(String(id));

export async function listTickets(): Promise<SupportTicket[]> {
	const who = signedInAs();
	const answer = await serverApi.json<Json>('v1/tickets');
	if (signedInAs() === who) ticketState.unread = count(answer.unread);
	return ticketList(answer.tickets);
}

export function getTicket(id: number | string): Promise<SupportTicket> {
	return serverApi.json<SupportTicket>(`v1/tickets/${route(id)}`);
}

export function replyToTicket(id: number | string, body: string): Promise<unknown> {
	return serverApi.json(`v1/tickets/${route(id)}/messages`, 'POST', { body });
}

async function programVersion(): Promise<string> {
	try {
		const version = await nativeBridge.appVersion();
		return typeof version === 'string' && version !== '' ? version : '?';
	} catch {
		return '?';
	}
}

export async function createTicket(
	subject: string,
	body: string,
): Promise<{ id: number | string }> {
	const meta = {
		version: await programVersion(),
		platform: typeof navigator === 'undefined' ? '' : navigator.platform,
		lang: languageState.lang === 'is' ? 'is' : 'en',
	};
	return serverApi.json('v1/tickets', 'POST', { subject, body, meta });
}

export async function listAdminTickets(status = ''): Promise<SupportTicket[]> {
	const who = signedInAs();
	const query = status ? `?status=${encodeURIComponent(status)}` : '';
	const answer = await serverApi.json<Json>(`v1/admin/tickets${query}`);
	if (signedInAs() === who) ticketState.adminOpen = count(answer.open);
	return ticketList(answer.tickets);
}

export function getAdminTicket(id: number | string): Promise<SupportTicket> {
	return serverApi.json<SupportTicket>(`v1/admin/tickets/${route(id)}`);
}

export function replyAsAdmin(id: number | string, body: string, close: boolean): Promise<unknown> {
	return serverApi.json(`v1/admin/tickets/${route(id)}/messages`, 'POST', { body, close });
}

export function setTicketStatus(id: number | string, status: 'open' | 'closed'): Promise<unknown> {
	return serverApi.json(`v1/admin/tickets/${route(id)}`, 'PATCH', { status });
}

async function notificationsPermitted(): Promise<boolean> {
	const web = typeof Notification === 'undefined' ? 'default' : Notification.permission;
	if (web === 'granted') return true;
	if (web !== 'default') return false;
	try {
		return (await nativeBridge.notificationsAllowed()) === true;
	} catch {
		return false;
	}
}

/** One poll: refresh the counters and tell the user when more tickets hold a new reply. */
export async function pollTickets(): Promise<void> {
	if (!signedInAs()) return;
	const before = ticketState.unread;
	try {
		await listTickets();
	} catch {
		return;
	}
	if (ticketState.unread > before && (await notificationsPermitted())) {
		const title = uiText('Tolvy support replied', 'Svar frá þjónustu Tolvy');
		const body = uiText(
			'Open Settings → Help to read it.',
			'Opnaðu Stillingar → Hjálp til að lesa það.',
		);
		await nativeBridge.notify(title, body).catch(() => {});
	}
	if (isAdmin()) await listAdminTickets('open').catch(() => {});
}

let timer: ReturnType<typeof setInterval> | undefined;
let unwatch: (() => void) | undefined;
// Whom the counters were last set for: a reload of the same user's account changes nothing.
let watched: string | null = null;

/**
 * Starts the poll: at once for each user who signs in, then every three minutes while someone is
 * signed in. A sign-out zeroes the counters, so the next user never sees the last one's badges
 * and no request goes out without a session. Calling it again changes nothing.
 */
export function startTicketPolling(): void {
	if (timer === undefined) timer = setInterval(() => void pollTickets(), POLL_MS);
	if (unwatch) return;
	unwatch = $effect.root(() => {
		$effect(() => {
			const who = signedInAs();
			if (who === watched) return;
			watched = who;
			untrack(() => {
				ticketState.unread = 0;
				ticketState.adminOpen = 0;
				if (who) void pollTickets();
			});
		});
	});
}

/** For tests: a page without a poll. */
export function resetTicketPolling(): void {
	if (timer !== undefined) clearInterval(timer);
	timer = undefined;
	unwatch?.();
	unwatch = undefined;
	watched = null;
	ticketState.unread = 0;
	ticketState.adminOpen = 0;
}
