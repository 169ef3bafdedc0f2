/**
 * What the page expects of the window shell. Before any script of the page runs, the shell
 * defines `window.__TOLVY__` with two functions; the page touches nothing else of the shell:
 *
 *   invoke(cmd: string, args: object): Promise<unknown>
 *     Carries one call to the back end: a program command ("memory_search", "log_ui", …) or an
 *     operation of one of the shell's components. Resolves with the JSON value of the answer
 *     (null for nothing); rejects with the error text itself, a plain string, never an Error.
 *   listen(event: string, handler: (payload: unknown) => void): () => void
 *     Calls handler with the payload of every later back-end event of that name ("screen-changed",
 *     "recorder-status", "hearing", "utterance"), already parsed from its JSON, until the returned
 *     function is called. Several handlers of one event each get every payload.
 *
 * Elements that carry the attribute `data-drag-region` move the window when dragged.
 *
 * In a plain browser (no shell) every call rejects with "no window shell" and no event arrives,
 * so the page still loads.
 */
export interface Shell {
	invoke(cmd: string, args: Record<string, unknown>): Promise<unknown>;
	listen(event: string, handler: (payload: unknown) => void): () => void;
}

declare global {
	interface Window {
		__TOLVY__?: Shell;
	}
}

export const NO_SHELL = 'no window shell';

// Read at each call, not at load: the shell object is the page's only channel and never cached.
function shell(): Shell | undefined {
	return typeof window === 'undefined' ? undefined : window.__TOLVY__;
}

/** One call through the shell; the shell's promise is returned as it is. */
export function invoke<T = unknown>(cmd: string, args: Record<string, unknown> = {}): Promise<T> {
	const current = shell();
	if (!current) return Promise.reject(NO_SHELL);
	return current.invoke(cmd, args) as Promise<T>;
}

/** Hears a back-end event until the returned function is called. */
export function listen(event: string, handler: (payload: unknown) => void): () => void {
	const current = shell();
	if (!current) return () => {};
	return current.listen(event, handler);
}
