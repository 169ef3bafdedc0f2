// What the suites share that mount a view in jsdom with the page's own modules against a real
// tolvy-server: the page's HTTP seam carried to the server, and a patient wait.
import type { ShellRequest, ShellResponse } from '../../server';
import type { ProductServer } from './product-server';

/** The page's requests go straight to the server, whatever base address the page was given. */
export function fetchFrom(server: () => ProductServer) {
	return async (request: ShellRequest): Promise<ShellResponse> => {
		const url = new URL(request.url);
		const response = await fetch(server().origin + url.pathname + url.search, {
			method: request.method,
			headers: request.headers,
			body: request.body as Uint8Array<ArrayBuffer> | undefined,
		});
		const body = new Uint8Array(await response.arrayBuffer());
		return { status: response.status, headers: [...response.headers], bytes: async () => body };
	};
}

// Deadlines are generous: the suites share a loaded machine.
export async function until(check: () => boolean, what: string): Promise<void> {
	const deadline = Date.now() + 20_000;
	while (!check() && Date.now() < deadline) await new Promise((r) => setTimeout(r, 25));
	if (!check()) throw new Error(`timed out waiting for ${what}: ${document.body.textContent}`);
}

/** A new account on the server: its session token. */
export async function register(server: ProductServer, email: string): Promise<string> {
	const made = await server.call('v1/auth/register', {
		email,
		password: 'long enough',
		acceptTerms: true,
	});
	if (made.status !== 200) throw new Error(`registering ${email}: ${made.status}`);
	return made.body.token as string;
}
