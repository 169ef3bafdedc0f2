// How a Google tool reaches Google: which connected account a call runs on, the short-lived
// access token the product server hands out for it, and one request to a Google REST API through
// the shell's HTTP component.
import { googleServiceIds } from '../../connections';
import { serverApi, shellFetch } from '../../server';
import { accountState } from '../../stores';
import { googleServiceOf } from '../catalogue';
import { firstUnits } from '../text';

// Google's published API hosts, build settings of the page.
const env = import.meta.env;
const publishedHosts = {
	gmail: env.VITE_GOOGLE_GMAIL || 'https://gmail.googleapis.com',
	calendar: env.VITE_GOOGLE_CALENDAR || 'https://www.googleapis.com',
	drive: env.VITE_GOOGLE_DRIVE || 'https://www.googleapis.com',
	docs: env.VITE_GOOGLE_DOCS || 'https://docs.googleapis.com',
	sheets: env.VITE_GOOGLE_SHEETS || 'https://sheets.googleapis.com',
	slides: env.VITE_GOOGLE_SLIDES || 'https://slides.googleapis.com',
	contacts: env.VITE_GOOGLE_PEOPLE || 'https://people.googleapis.com',
	tasks: env.VITE_GOOGLE_TASKS || 'https://tasks.googleapis.com',
	/** The web editor that document and presentation links open. */
	web: env.VITE_GOOGLE_DOCS_WEB || 'https://docs.google.com',
};

export type GoogleHosts = typeof publishedHosts;
export const googleHosts: GoogleHosts = { ...publishedHosts };

/** For tests: every host, or some, at another origin (a stand-in on loopback). */
export function configureGoogleHosts(hosts: Partial<GoogleHosts> | string): void {
	if (typeof hosts === 'string') {
		for (const key of Object.keys(googleHosts) as (keyof GoogleHosts)[]) googleHosts[key] = hosts;
	} else {
		Object.assign(googleHosts, hosts);
	}
}

/** For tests: the published hosts again. */
export function resetGoogleHosts(): void {
	Object.assign(googleHosts, publishedHosts);
}

const SEARCH_TOOLS = new Set([
	'gmail_search',
	'calendar_events',
	'drive_search',
	'contacts_search',
	'tasks_list',
]);

const GRANT_HINT = 'The user can add it in Settings → Connections.';

/** The emails of the accounts a call runs on; throws a text for the model when there is none. */
export function googleAccountsFor(tool: string, account: string): string[] {
	const service = googleServiceOf(tool);
	const known = googleServiceIds.includes(service);
	const accounts = accountState.google.accounts;
	if (account !== '') {
		const wanted = account.toLowerCase();
		const found = accounts.find((candidate) => candidate.email.toLowerCase() === wanted);
		if (!found) {
			const emails = accounts.map((candidate) => candidate.email).join(', ');
			throw new Error(`No connected Google account ${account}. Connected: ${emails}`);
		}
		if (known && !found.services.includes(service))
			throw new Error(`${account} hasn't granted ${service}. ${GRANT_HINT}`);
		return [found.email];
	}
	const candidates = known
		? accounts.filter((candidate) => candidate.services.includes(service))
		: accounts;
	if (candidates.length === 0)
		throw new Error(`No connected Google account has ${service} enabled. ${GRANT_HINT}`);
	const emails = candidates.map((candidate) => candidate.email);
	return SEARCH_TOOLS.has(tool) ? emails : emails.slice(0, 1);
}

/** The key a token is asked and kept under: the email, or "" for an older server's one account. */
export function accountKey(email: string): string {
	const account = accountState.google.accounts.find((candidate) => candidate.email === email);
	return account && account.id !== 0 && account.id !== '' ? email : '';
}

const TOKEN_MARGIN_S = 60;

const googleTokenCache = new Map<string, { token: string; until: number }>();

// Kept per signed-in user too: the legacy account's key is "" for every user, and a token must
// never serve the next user who signs in on this computer.
function cacheKey(key: string): string {
	return `${accountState.user?.email ?? ''}\n${key}`;
}

/** For tests: a page without tokens. */
export function clearGoogleTokens(): void {
	googleTokenCache.clear();
}

/** An access token for one account, reused until a minute before it runs out. */
export async function googleToken(key: string): Promise<string> {
	const kept = googleTokenCache.get(cacheKey(key));
	if (kept && kept.until > Date.now() / 1000 + TOKEN_MARGIN_S) return kept.token;
	const owner = cacheKey(key);
	const answer = await serverApi.json<Record<string, unknown>>(
		'v1/google/token',
		'POST',
		key === '' ? {} : { account: key },
	);
	const token = typeof answer?.token === 'string' ? answer.token : '';
	if (token === '') throw new Error('The server gave no Google token.');
	const until = typeof answer.expiresAt === 'number' ? answer.expiresAt : 0;
	googleTokenCache.set(owner, { token, until });
	return token;
}

export type GoogleAnswer = unknown;

/** One request of a tool, bound to the call's account. */
export type GoogleRequest = (
	method: string,
	address: string,
	query?: Record<string, string>,
	body?: unknown,
) => Promise<GoogleAnswer>;

const CONNECT_TIMEOUT_MS = 15_000;

function contentType(headers: [string, string][]): string {
	return headers.find(([name]) => name.toLowerCase() === 'content-type')?.[1] ?? '';
}

/** One Google request: JSON answers parsed, text answers as text, anything else as bytes. */
export async function googleFetch(
	key: string,
	method: string,
	address: string,
	query: Record<string, string> = {},
	body?: unknown,
): Promise<GoogleAnswer> {
	const search = new URLSearchParams(query).toString();
	const url = search === '' ? address : `${address}${address.includes('?') ? '&' : '?'}${search}`;
	const owner = cacheKey(key);
	const headers: [string, string][] = [['Authorization', `Bearer ${await googleToken(key)}`]];
	let bytes: Uint8Array | undefined;
	if (body !== undefined) {
		headers.push(['Content-Type', 'application/json']);
		bytes = new TextEncoder().encode(JSON.stringify(body));
	}
	const response = await shellFetch({
		url,
		method,
		headers,
		body: bytes,
		connectTimeout: CONNECT_TIMEOUT_MS,
	});
	const data = await response.bytes();
	// A token revoked or run out early: the next request asks the server for a new one.
	if (response.status === 401) googleTokenCache.delete(owner);
	if (response.status < 200 || response.status > 299) {
		const text = new TextDecoder().decode(data);
		throw new Error(`Google (${response.status}): ${firstUnits(text, 300)}`);
	}
	const type = contentType(response.headers);
	if (type.includes('json')) {
		const text = new TextDecoder().decode(data);
		return text.trim() === '' ? {} : JSON.parse(text);
	}
	if (type.startsWith('text/')) return new TextDecoder().decode(data);
	return data;
}
