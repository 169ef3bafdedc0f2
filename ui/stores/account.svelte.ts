// Who is signed in and what the product server offers them: the session at start, the account
// and the server's configuration, password and Google sign-in, sign-out, the terms, billing.
import {
	isRecord,
	type Json,
	languageState,
	onLanguageChange,
	openUrl,
	uiLocale,
	uiText,
} from '../bridge';
import {
	creditState,
	cutBase,
	serverApi,
	serverBase,
	ServerError,
	sessionToken,
	setSessionToken,
} from '../server';
import { normaliseBots, team } from './bots.svelte';
import { localisePlan, normaliseCurrency } from './plans';
import { applyServerDefaults } from './settings.svelte';

export { isNewerVersion, normaliseCurrency } from './plans';

/** The user as the server gives it; every field is kept. */
export interface AccountUser {
	email?: string;
	role?: string;
	credits?: number;
	unlimited?: boolean;
	plan?: string;
	termsVersion?: string;
	[other: string]: unknown;
}

export interface AiLevel {
	id: string;
	model: string;
	relative: number;
	[other: string]: unknown;
}

export interface Plan {
	id: string;
	name: string;
	amount: number;
	credits: number;
	features: string[];
	[other: string]: unknown;
}

export interface Pack {
	id: string;
	name: string;
	amount: number;
	credits: number;
	features?: string[];
	[other: string]: unknown;
}

export interface Subscription {
	plan?: string;
	status?: string;
	periodEnd?: number;
	cancelAtPeriodEnd?: boolean;
	[other: string]: unknown;
}

export interface GoogleAccount {
	id: number | string;
	email: string;
	services: string[];
}

/** Filled by the connections store's refreshGoogleStatus, replaced whole. */
export interface GoogleStatus {
	configured: boolean;
	connected: boolean;
	accounts: GoogleAccount[];
	services: string[];
}

export function emptyGoogleStatus(): GoogleStatus {
	return { configured: false, connected: false, accounts: [], services: [] };
}

function defaultLevels(): AiLevel[] {
	return [
		{ id: 'fast', model: '', relative: 0.2 },
		{ id: 'balanced', model: '', relative: 0.4 },
		{ id: 'best', model: '', relative: 1 },
	];
}

export const accountState = $state({
	checking: true,
	user: null as AccountUser | null,
	packs: [] as Pack[],
	plans: [] as Plan[],
	currency: 'usd',
	announcement: '',
	latest: null as { version: string; [other: string]: unknown } | null,
	termsVersion: null as string | null,
	levels: [] as AiLevel[],
	defaultLevel: 'best',
	google: emptyGoogleStatus(),
});

export const billingState = $state({ info: null as Subscription | null });

const records = (value: unknown): Json[] => (Array.isArray(value) ? value.filter(isRecord) : []);

// The Google status belongs to the connections store, which registers its refresh here.
let refreshGoogle: () => Promise<void> = async () => {};

export function setGoogleStatusRefresh(refresh: () => Promise<void>): void {
	refreshGoogle = refresh;
}

// Every sign-in and sign-out starts a new session. Work begun in an older one (a reload, a
// Google poll) must not write its answers into the new one.
let session = 0;

function newSession(): void {
	session += 1;
	// The balance of the last answer belongs to the session that got it.
	creditState.credits = null;
}

const incomplete = () =>
	new ServerError(
		uiText(
			"The server's answer was incomplete. Try again.",
			'Svar þjónsins var ófullkomið. Reyndu aftur.',
		),
	);

/** Reads the account, then the configuration; a failed read changes nothing it would have set. */
export async function loadAccount(): Promise<void> {
	const mine = session;
	let me: Json;
	try {
		me = await serverApi.json<Json>('v1/me');
	} catch {
		return;
	}
	if (mine !== session || !isRecord(me) || !isRecord(me.user)) return;
	accountState.user = me.user as AccountUser;
	accountState.termsVersion = typeof me.termsVersion === 'string' ? me.termsVersion : null;

	let config: Json | undefined;
	try {
		config = await serverApi.json<Json>('v1/config');
	} catch {
		config = undefined;
	}
	if (mine !== session) return;
	if (isRecord(config)) applyConfig(config);
	try {
		await refreshGoogle();
	} catch (error) {
		console.error('Google status failed:', error);
	}
}

function applyConfig(config: Json): void {
	const icelandic = languageState.lang === 'is';
	accountState.packs = records(config.packs).map((pack) => localisePlan(pack as Pack, icelandic));
	accountState.plans = records(config.plans).map((plan) => localisePlan(plan as Plan, icelandic));
	accountState.currency = normaliseCurrency(config.currency);
	accountState.announcement = typeof config.announcement === 'string' ? config.announcement : '';
	const levels = records(config.levels).filter((level) => typeof level.id === 'string');
	accountState.levels = levels.length > 0 ? (levels as AiLevel[]) : defaultLevels();
	const defaults = isRecord(config.defaults) ? config.defaults : {};
	accountState.defaultLevel =
		typeof defaults.aiLevel === 'string' && defaults.aiLevel ? defaults.aiLevel : 'best';
	accountState.latest =
		isRecord(config.latest) && typeof config.latest.version === 'string'
			? (config.latest as { version: string })
			: null;
	team.adminBots = normaliseBots(config.bots).map((bot) => ({ ...bot, fromAdmin: true }));
	applyServerDefaults(defaults);
}

/** At start, in the main window only: signs in with the stored token when there is one. */
export async function restoreSession(): Promise<void> {
	try {
		const token = await sessionToken();
		if (typeof token === 'string' && token !== '') await loadAccount();
	} catch (error) {
		console.error('session restore failed:', error);
	} finally {
		accountState.checking = false;
	}
}

async function startSession(answer: Json): Promise<void> {
	if (typeof answer.token !== 'string' || answer.token === '' || !isRecord(answer.user))
		throw incomplete();
	newSession();
	await setSessionToken(answer.token);
	accountState.user = answer.user as AccountUser;
	await loadAccount();
}

// A server that takes the connection and never answers must not hold the sign-in for minutes.
export const SIGN_IN_TIMEOUT_MS = 30_000;

export async function signIn(email: string, password: string, signUp: boolean): Promise<void> {
	let answer: Json;
	const limit = { timeout: SIGN_IN_TIMEOUT_MS };
	try {
		answer = signUp
			? await serverApi.json<Json>(
					'v1/auth/register',
					'POST',
					{ email, password, acceptTerms: true },
					limit,
				)
			: await serverApi.json<Json>('v1/auth/login', 'POST', { email, password }, limit);
	} catch (error) {
		if (signUp && error instanceof Error && /\b403\b/.test(error.message))
			throw new ServerError(
				uiText(
					'Sign-ups are closed right now. Ask for an invite, or sign in if you already have an account.',
					'Nýskráning er lokuð eins og er. Biddu um boð, eða skráðu þig inn ef þú ert með aðgang.',
				),
			);
		throw error;
	}
	await startSession(answer);
}

export async function googleSignInAvailable(): Promise<boolean> {
	try {
		const answer = await serverApi.json<Json>('v1/auth/providers');
		return isRecord(answer) && Boolean(answer.google);
	} catch {
		return false;
	}
}

const GOOGLE_POLL_MS = 2_000;
const GOOGLE_DEADLINE_MS = 300_000;

const wait = (ms: number) => new Promise((resolve) => setTimeout(resolve, ms));

/**
 * Opens Google's sign-in in the browser and polls until it is done. Ends quietly, changing
 * nothing, when another sign-in or a sign-out happens meanwhile.
 */
export async function signInWithGoogle(): Promise<void> {
	const mine = session;
	const start = await serverApi.json<Json>('v1/auth/google/start', 'POST', {});
	if (!isRecord(start) || typeof start.url !== 'string' || start.pollId === undefined)
		throw incomplete();
	await openUrl(start.url);
	const deadline = Date.now() + GOOGLE_DEADLINE_MS;
	const route = `v1/auth/google/poll?id=${encodeURIComponent(String(start.pollId))}`;
	while (Date.now() < deadline) {
		await wait(GOOGLE_POLL_MS);
		if (mine !== session) return;
		let answer: Json;
		try {
			answer = await serverApi.json<Json>(route);
		} catch {
			continue;
		}
		if (mine !== session) return;
		if (!isRecord(answer) || answer.status === 'pending') continue;
		if (answer.status === 'done') return startSession(answer);
		throw new ServerError(
			typeof answer.error === 'string' && answer.error
				? answer.error
				: uiText(
						'Google sign-in expired. Try again.',
						'Google-innskráningin rann út. Reyndu aftur.',
					),
		);
	}
	throw new ServerError(
		uiText(
			"Google sign-in wasn't finished. Try again.",
			'Google-innskráningu var ekki lokið. Reyndu aftur.',
		),
	);
}

/** What one user's session showed; the next user must not see it. */
function clearUserData(): void {
	accountState.user = null;
	accountState.announcement = '';
	accountState.google = emptyGoogleStatus();
	billingState.info = null;
	team.adminBots = [];
}

/**
 * Ends the session: the server is asked to revoke the token (best-effort, with the token still
 * in hand), the stored token is removed, and the user's data leaves the page.
 */
export async function signOut(): Promise<void> {
	newSession();
	serverApi.json('v1/auth/logout', 'POST', {}).catch(() => {});
	try {
		await setSessionToken(null);
	} catch (error) {
		console.error('removing the stored session failed:', error);
	} finally {
		clearUserData();
	}
}

export async function startCheckout(pack: { id: string }): Promise<void> {
	const answer = await serverApi.json<Json>('v1/billing/checkout', 'POST', {
		kind: 'pack',
		id: pack.id,
	});
	if (isRecord(answer) && typeof answer.url === 'string' && answer.url) await openUrl(answer.url);
}

export async function loadSubscription(): Promise<void> {
	try {
		const answer = await serverApi.json<unknown>('v1/billing/subscription');
		billingState.info = isRecord(answer) ? (answer as Subscription) : null;
	} catch {
		billingState.info = null;
	}
}

export async function changePlan(planId: string): Promise<'checkout' | 'changed'> {
	const answer = await serverApi.json<Json>('v1/billing/plan', 'POST', { id: planId });
	if (isRecord(answer) && typeof answer.url === 'string' && answer.url) {
		await openUrl(answer.url);
		return 'checkout';
	}
	await loadAccount();
	await loadSubscription();
	return 'changed';
}

export async function cancelSubscription(resume = false): Promise<void> {
	await serverApi.json('v1/billing/cancel', 'POST', { resume });
	await loadSubscription();
}

export async function changeEmail(newEmail: string, currentPassword: string): Promise<void> {
	const answer = await serverApi.json<Json>('v1/account/email', 'POST', {
		email: newEmail,
		current: currentPassword,
	});
	if (isRecord(answer) && isRecord(answer.user) && accountState.user)
		Object.assign(accountState.user, answer.user);
}

export async function changePassword(currentPassword: string, newPassword: string): Promise<void> {
	await serverApi.json('v1/account/password', 'POST', {
		current: currentPassword,
		password: newPassword,
	});
}

export async function openBillingPortal(): Promise<void> {
	const answer = await serverApi.json<Json>('v1/billing/portal', 'POST', {});
	if (isRecord(answer) && typeof answer.url === 'string' && answer.url) await openUrl(answer.url);
}

/** The signed-in user has not accepted the terms now in force. */
export function termsPending(): boolean {
	const version = accountState.termsVersion;
	return (
		accountState.user !== null &&
		typeof version === 'string' &&
		version !== '' &&
		accountState.user.termsVersion !== version
	);
}

export function termsUrl(): string {
	return `${cutBase(serverBase)}/terms?lang=${languageState.lang === 'is' ? 'is' : 'en'}`;
}

export async function acceptNewTerms(): Promise<void> {
	const version = accountState.termsVersion;
	await serverApi.json('v1/terms/accept', 'POST', { version });
	if (accountState.user && version !== null) accountState.user.termsVersion = version;
}

export function isAdmin(): boolean {
	return accountState.user?.role === 'admin';
}

/** Minor units in the configuration's currency, in the UI locale. */
export function formatMoney(minorUnits: number): string {
	const code = normaliseCurrency(accountState.currency).toUpperCase();
	const amount = minorUnits / 100;
	try {
		return new Intl.NumberFormat(uiLocale(), { style: 'currency', currency: code }).format(amount);
	} catch {
		return `${amount.toFixed(2)} ${code}`;
	}
}

// ---- Standing rules, for the page's whole life ----

let rulesInstalled = false;

/**
 * The account's standing rules: the balance of every answer, sign-out on a 401, and server texts
 * in the UI language. Installed once at the page's start; a second call does nothing.
 */
export function installAccountRules(): void {
	if (rulesInstalled) return;
	rulesInstalled = true;
	$effect.root(() => {
		// The balance of the latest answer corrects the user's record.
		$effect(() => {
			const credits = creditState.credits;
			const user = accountState.user;
			if (credits !== null && user && user.credits !== credits) user.credits = credits;
		});

		// A 401 from the server signs the page out; the stored token stays until the next sign-in.
		let seen = creditState.signedOut;
		$effect(() => {
			const count = creditState.signedOut;
			if (count === seen) return;
			seen = count;
			if (count > 0 && accountState.user) {
				newSession();
				clearUserData();
			}
		});
	});

	// Server texts and plan names follow the UI language.
	onLanguageChange(() => {
		if (accountState.user) void loadAccount();
	});
}
