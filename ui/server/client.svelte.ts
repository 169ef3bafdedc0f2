// Every call of the page to the product server: the base address, the session token, the
// headers, the credit count of every answer and one error type for every failure.
import { base64ToBytes, languageState, nativeBridge, stringOrEmpty, uiText } from '../bridge';
import { shellFetch, type ShellFetch, type ShellResponse } from './http';

const DEV_SERVER = 'http://127.0.0.1:8787';
const CONNECT_TIMEOUT_MS = 15_000;

/**
 * The product server's address, a setting of the build (VITE_TOLVY_SERVER, an HTTPS address in
 * a release build); development and tests use the local server.
 */
export const serverBase: string = import.meta.env.VITE_TOLVY_SERVER || DEV_SERVER;

/** The base with one trailing "/" cut off. */
export function cutBase(base: string): string {
	return base.endsWith('/') ? base.slice(0, -1) : base;
}

let base = cutBase(serverBase);
let fetcher: ShellFetch = shellFetch;

/** For tests: another base address or HTTP seam. */
export function configureServerClient(options: { base?: string; fetch?: ShellFetch }): void {
	if (options.base !== undefined) base = cutBase(options.base);
	if (options.fetch) fetcher = options.fetch;
}

export const creditState = $state<{ credits: number | null; signedOut: number }>({
	credits: null,
	signedOut: 0,
});

export class ServerError extends Error {
	readonly code: string;
	readonly ref: string;
	/** The HTTP status of a refusal (0 when the server was not reached), and its JSON body. */
	readonly status: number;
	readonly body: Record<string, unknown>;
	constructor(message: string, code = '', ref = '', status = 0, body = {}) {
		super(message);
		this.name = 'ServerError';
		this.code = code;
		this.ref = ref;
		this.status = status;
		this.body = body;
	}
}

// Unread, a promise of the read, or what it gave.
let token: Promise<string | null> | undefined;

/** The stored session token, read from the credential store once and kept. */
export function sessionToken(): Promise<string | null> {
	if (!token) {
		// A store that cannot be read (no keyring on this desktop) is no stored session: the
		// request goes without one, and a failed read is not kept, so the next one tries again.
		const read = nativeBridge.secret('session').catch((error: unknown) => {
			console.error('reading the stored session failed:', error);
			if (token === read) token = undefined;
			return null;
		});
		token = read;
	}
	return token;
}

/**
 * Replaces the kept token and stores it; null removes the stored one. A store that refuses it
 * leaves the session in force for this run only: signing in still works where no keyring runs.
 */
export async function setSessionToken(value: string | null): Promise<void> {
	token = Promise.resolve(value);
	try {
		await nativeBridge.setSecret('session', value ?? '');
	} catch (error) {
		console.error('storing the session failed; it lasts until Tolvy closes:', error);
	}
}

/** For tests: forget the kept token, as a new page would. */
export function resetServerClient(): void {
	token = undefined;
	creditState.credits = null;
	creditState.signedOut = 0;
}

export interface RequestOptions {
	method?: string;
	json?: unknown;
	body?: Uint8Array;
	contentType?: string;
	/** Ends the request; it then rejects with the signal's reason. */
	signal?: AbortSignal;
	/** Milliseconds the whole exchange may take before it ends with a text saying so. */
	timeout?: number;
	headers?: [name: string, value: string][];
}

/** A random id for one model call, by which the server can be asked to stop it. */
function callId(): string {
	return [...crypto.getRandomValues(new Uint8Array(16))]
		.map((byte) => byte.toString(16).padStart(2, '0'))
		.join('');
}

/** The promise, or a rejection as soon as the signal ends it, whether the fetcher heard it or not. */
function untilAborted<T>(promise: Promise<T>, signal: AbortSignal | undefined): Promise<T> {
	if (!signal) return promise;
	return new Promise((resolve, reject) => {
		const onAbort = () => reject(signal.reason);
		if (signal.aborted) onAbort();
		signal.addEventListener('abort', onAbort, { once: true });
		promise.then(resolve, reject).finally(() => signal.removeEventListener('abort', onAbort));
	});
}

function header(response: ShellResponse, name: string): string | null {
	const found = response.headers.find(([key]) => key.toLowerCase() === name);
	return found ? found[1] : null;
}

async function bodyJson(response: ShellResponse): Promise<Record<string, unknown>> {
	try {
		const parsed: unknown = JSON.parse(new TextDecoder().decode(await response.bytes()));
		return parsed && typeof parsed === 'object' ? (parsed as Record<string, unknown>) : {};
	} catch {
		return {};
	}
}

function textField(body: Record<string, unknown>, key: string): string {
	return stringOrEmpty(body[key]);
}

/** One request to the server; resolves with the answer of a 2xx status, else throws ServerError. */
export async function serverRequest(
	route: string,
	options: RequestOptions = {},
): Promise<ShellResponse> {
	const headers: [string, string][] = [
		['Accept-Language', languageState.lang],
		...(options.headers ?? []),
	];
	const stored = await sessionToken();
	if (typeof stored === 'string' && stored !== '')
		headers.push(['Authorization', `Bearer ${stored}`]);
	let body: Uint8Array | undefined;
	if (options.json !== undefined) {
		body = new TextEncoder().encode(JSON.stringify(options.json));
		headers.push(['Content-Type', 'application/json']);
	} else if (options.body !== undefined) {
		body = options.body;
		headers.push(['Content-Type', options.contentType ?? 'application/octet-stream']);
	}

	let response: ShellResponse;
	const signals = options.signal ? [options.signal] : [];
	const limit = new AbortController();
	const timer =
		options.timeout === undefined ? undefined : setTimeout(() => limit.abort(), options.timeout);
	if (timer !== undefined) signals.push(limit.signal);
	const signal = signals.length > 0 ? AbortSignal.any(signals) : undefined;
	try {
		response = await untilAborted(
			fetcher({
				url: `${base}/${route}`,
				method: options.method ?? 'GET',
				headers,
				body,
				connectTimeout: CONNECT_TIMEOUT_MS,
				...(signal ? { signal } : {}),
			}),
			signal,
		);
	} catch (failure) {
		if (options.signal?.aborted) throw options.signal.reason;
		if (signal?.aborted)
			throw new ServerError(
				uiText(
					"Tolvy's server didn't answer in time. Try again in a moment.",
					'Þjónn Tolvy svaraði ekki í tæka tíð. Reyndu aftur eftir smá stund.',
				),
				'timeout',
			);
		console.error('Tolvy server unreachable:', base, failure);
		throw new ServerError(
			uiText(
				"Can't reach Tolvy right now. Check your internet connection and try again in a moment.",
				'Næ ekki sambandi við Tolvy núna. Athugaðu nettenginguna og reyndu aftur eftir smá stund.',
			),
			'offline',
		);
	} finally {
		clearTimeout(timer);
	}

	const credits = header(response, 'x-credits');
	if (credits !== null && credits.trim() !== '' && Number.isFinite(Number(credits))) {
		creditState.credits = Number(credits);
	}
	if (response.status >= 200 && response.status <= 299) return response;

	// A 401 about a session that has since been replaced or ended (an answer that arrives after a
	// sign-out or a new sign-in) says nothing about the current one.
	if (response.status === 401 && (await sessionToken()) === stored) creditState.signedOut += 1;
	const failure = await bodyJson(response);
	if (response.status === 404 && textField(failure, 'message').startsWith('Route ')) {
		throw new ServerError(
			uiText(
				"This part of Tolvy isn't available on the server yet. It will work after the next server update.",
				'Þessi hluti Tolvy er ekki kominn á þjóninn enn. Hann virkar eftir næstu uppfærslu þjónsins.',
			),
			'not_deployed',
		);
	}
	throw new ServerError(
		textField(failure, 'error') ||
			uiText(
				`The server returned error ${response.status}.`,
				`Þjónninn svaraði með villu ${response.status}.`,
			),
		textField(failure, 'code'),
		textField(failure, 'ref'),
		response.status,
		failure,
	);
}

async function answerJson<T>(response: ShellResponse): Promise<T> {
	return JSON.parse(new TextDecoder().decode(await response.bytes())) as T;
}

export const serverApi = {
	async json<T = unknown>(
		route: string,
		method = 'GET',
		body?: unknown,
		options: Pick<RequestOptions, 'signal' | 'timeout'> = {},
	): Promise<T> {
		const response = await serverRequest(route, {
			...options,
			method,
			json: method.toUpperCase() === 'GET' ? undefined : body,
		});
		return answerJson<T>(response);
	},

	/**
	 * One model call. Its signal stops it on the server too: the server ends the provider's
	 * request, and the call is paid only as far as the provider reports it.
	 */
	async claude<T = unknown>(request: Record<string, unknown>, signal?: AbortSignal): Promise<T> {
		const { level, ...rest } = request;
		const sent = level === undefined || level === null || level === '' ? rest : { ...rest, level };
		if (!signal)
			return answerJson<T>(await serverRequest('v1/claude', { method: 'POST', json: sent }));
		const id = callId();
		const stop = () =>
			void serverRequest('v1/claude/stop', { method: 'POST', json: { id } }).catch(() => {});
		signal.addEventListener('abort', stop, { once: true });
		try {
			const response = await serverRequest('v1/claude', {
				method: 'POST',
				json: sent,
				signal,
				headers: [['X-Tolvy-Call', id]],
			});
			return await answerJson<T>(response);
		} finally {
			signal.removeEventListener('abort', stop);
		}
	},

	async transcribe(wav: string, lang: string, hint: string): Promise<string> {
		const query = new URLSearchParams();
		if (lang) query.append('lang', lang);
		if (hint) query.append('hint', hint);
		const search = query.toString();
		const response = await serverRequest(search ? `v1/stt?${search}` : 'v1/stt', {
			method: 'POST',
			body: base64ToBytes(wav),
			contentType: 'audio/wav',
		});
		const answer = await answerJson<{ text?: unknown }>(response);
		return typeof answer.text === 'string' ? answer.text : '';
	},

	async speech(text: string, voice: string, lang: string): Promise<Blob> {
		const response = await serverRequest('v1/tts', { method: 'POST', json: { text, voice, lang } });
		return new Blob([(await response.bytes()) as Uint8Array<ArrayBuffer>], { type: 'audio/mpeg' });
	},
};
