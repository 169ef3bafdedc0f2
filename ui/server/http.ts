// The page's one way out to the network: requests handed to the window shell's HTTP component,
// which the server client, the update checks, connection sign-in and the agent's HTTP and Google
// tools all go through.
import { base64ToBytes, bytesToBase64, nativeBridge } from '../bridge';

/** One request handed to the window shell's HTTP component. */
export interface ShellRequest {
	url: string;
	method: string;
	headers: [name: string, value: string][];
	body?: Uint8Array;
	connectTimeout: number;
	/** How many redirects the shell follows; 0 answers the redirect itself. Unset: the shell's own bound. */
	maxRedirections?: number;
	/** Ends the exchange: the shell drops the connection and the request rejects with the reason. */
	signal?: AbortSignal;
}

/** Its answer; the body is read on demand, once. */
export interface ShellResponse {
	status: number;
	headers: [name: string, value: string][];
	bytes(): Promise<Uint8Array>;
}

export type ShellFetch = (request: ShellRequest) => Promise<ShellResponse>;

/**
 * The shell's HTTP component: the request is made, sent, and its body read as three operations,
 * so the status and headers arrive before the body. A failure of the exchange itself (no
 * network, refused connection, connect timeout, an address outside the window's scope) rejects.
 */
export const shellFetch: ShellFetch = async (request) => {
	const { signal } = request;
	signal?.throwIfAborted();
	const rid = await nativeBridge.httpOpen({
		url: request.url,
		method: request.method,
		headers: request.headers,
		data: request.body ? bytesToBase64(request.body) : null,
		connectTimeout: request.connectTimeout,
		...(request.maxRedirections === undefined ? {} : { maxRedirections: request.maxRedirections }),
	});
	const sent = nativeBridge.httpSend(rid);
	let answer: Awaited<typeof sent>;
	if (signal) {
		const cancel = () => void nativeBridge.httpCancel(rid).catch(() => {});
		if (signal.aborted) cancel();
		signal.addEventListener('abort', cancel, { once: true });
		try {
			answer = await sent;
		} catch (failure) {
			throw signal.aborted ? signal.reason : failure;
		} finally {
			signal.removeEventListener('abort', cancel);
		}
	} else {
		answer = await sent;
	}
	return {
		status: answer.status,
		headers: answer.headers ?? [],
		bytes: async () => base64ToBytes(await nativeBridge.httpBody(rid)),
	};
};
