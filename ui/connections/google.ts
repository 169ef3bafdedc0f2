// The user's Google accounts: the product server runs Google's sign-in and keeps the grants; the
// page asks it for the status, starts a connection and disconnects.
import { isRecord, type Json, openUrl, uiText } from '../bridge';
import { serverApi } from '../server';
import { accountState, type GoogleAccount, type GoogleStatus } from '../stores';
import { googleServiceIds } from './catalogue';

const POLLS = 90;
let pollInterval = 2_000;

/** For tests: a shorter wait between the polls of a connection. */
export function configureGooglePoll(intervalMs: number): void {
	pollInterval = intervalMs;
}

const texts = (value: unknown): string[] =>
	Array.isArray(value) ? value.filter((item): item is string => typeof item === 'string') : [];

function accountsOf(answer: Json): GoogleAccount[] {
	if (Array.isArray(answer.accounts)) {
		return answer.accounts.filter(isRecord).flatMap((account) => {
			const { id, email } = account;
			if ((typeof id !== 'number' && typeof id !== 'string') || typeof email !== 'string')
				return [];
			return [{ id, email, services: texts(account.services) }];
		});
	}
	// An older server knows one account and grants everything to it.
	if (answer.connected === true) {
		const email = typeof answer.email === 'string' && answer.email ? answer.email : 'Google';
		return [{ id: 0, email, services: [...googleServiceIds] }];
	}
	return [];
}

/** The status as the server's answer gives it. */
export function googleStatusOf(answer: Json): GoogleStatus {
	const accounts = accountsOf(answer);
	return {
		configured: Boolean(answer.configured),
		connected: accounts.length > 0,
		accounts,
		services: Array.isArray(answer.services) ? texts(answer.services) : [...googleServiceIds],
	};
}

// Answers are for the user who asked: one that arrives after a sign-out or a change of user is
// dropped.
const signedInAs = () => (accountState.user ? (accountState.user.email ?? '') : null);

/** Replaces the Google status with the server's; any failure leaves it as it was. */
export async function refreshGoogleStatus(): Promise<void> {
	const asker = signedInAs();
	let answer: unknown;
	try {
		answer = await serverApi.json('v1/google/status');
	} catch {
		return;
	}
	if (!isRecord(answer) || asker === null || signedInAs() !== asker) return;
	accountState.google = googleStatusOf(answer);
}

const sleep = (ms: number) => new Promise<void>((resolve) => setTimeout(resolve, ms));

/**
 * Opens Google's consent for these services in the browser and waits until the accounts
 * change, for about three minutes at most; then it ends quietly either way.
 */
export async function connectGoogle(services: string[]): Promise<void> {
	const asker = signedInAs();
	const before = JSON.stringify(accountState.google.accounts);
	const answer = await serverApi.json('v1/google/start', 'POST', { services });
	const url = isRecord(answer) && typeof answer.url === 'string' ? answer.url : '';
	if (!url) {
		throw new Error(
			uiText(
				"Google sign-in couldn't start. Try again.",
				'Ekki tókst að hefja Google-innskráningu. Reyndu aftur.',
			),
		);
	}
	await openUrl(url);
	for (let poll = 0; poll < POLLS; poll++) {
		await sleep(pollInterval);
		if (signedInAs() !== asker) return;
		await refreshGoogleStatus();
		if (JSON.stringify(accountState.google.accounts) !== before) return;
	}
}

const part = (value: number | string) => encodeURIComponent(String(value));

export async function disconnectGoogleService(
	accountId: number | string,
	service: string,
): Promise<void> {
	await serverApi.json(`v1/google/accounts/${part(accountId)}/services/${part(service)}`, 'DELETE');
	await refreshGoogleStatus();
}

/** Disconnects one account; the single account of an older server (id 0) is all of Google. */
export async function disconnectGoogleAccount(accountId?: number | string | null): Promise<void> {
	const whole =
		accountId === undefined || accountId === null || accountId === 0 || accountId === '';
	await serverApi.json(whole ? 'v1/google' : `v1/google/accounts/${part(accountId)}`, 'DELETE');
	await refreshGoogleStatus();
}
