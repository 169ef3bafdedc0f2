// The window shell of the unit suites: every call recorded, answers scripted, events on demand.
import type { Shell } from '../bridge';

/**
 * A window shell for the page's tests: records every call, answers from a script and emits
 * events on demand.
 *
 *   const shell = installFakeShell();
 *   shell.answer('memory_stats', [12, 4096]);          // resolve with a value
 *   shell.answer('secret_get', ({ account }) => …);     // or compute it from the arguments
 *   shell.reject('chat_save', 'bad id');                // reject with an error text
 *   shell.emit('screen-changed', 7);
 *   shell.calls                                          // [{ cmd, args }, …] in call order
 *
 * A command without an answer resolves null, as most commands do. An answer function that throws
 * or returns a rejected promise rejects the call with that value.
 *
 * The class uses nothing from outside itself, so the browser test can inject its source as is.
 */
export class FakeShell implements Shell {
	calls: { cmd: string; args: Record<string, unknown> }[] = [];
	answers = new Map<string, (args: Record<string, unknown>) => unknown>();
	handlers = new Map<string, Set<(payload: unknown) => void>>();

	answer(cmd: string, value: unknown): this {
		this.answers.set(
			cmd,
			typeof value === 'function'
				? (value as (args: Record<string, unknown>) => unknown)
				: () => value,
		);
		return this;
	}

	reject(cmd: string, text: string): this {
		this.answers.set(cmd, () => Promise.reject(text));
		return this;
	}

	invoke(cmd: string, args: Record<string, unknown>): Promise<unknown> {
		this.calls.push({ cmd, args });
		const answer = this.answers.get(cmd);
		if (!answer) return Promise.resolve(null);
		try {
			return Promise.resolve(answer(args));
		} catch (error) {
			return Promise.reject(error);
		}
	}

	listen(event: string, handler: (payload: unknown) => void): () => void {
		let set = this.handlers.get(event);
		if (!set) this.handlers.set(event, (set = new Set()));
		const own = (payload: unknown) => handler(payload);
		set.add(own);
		return () => set.delete(own);
	}

	emit(event: string, payload: unknown): void {
		for (const handler of [...(this.handlers.get(event) ?? [])]) handler(payload);
	}

	/** The arguments of every call of one command, in order. */
	argsOf(cmd: string): Record<string, unknown>[] {
		return this.calls.filter((call) => call.cmd === cmd).map((call) => call.args);
	}
}

/** A fresh fake shell as the page's `window.__TOLVY__`. */
export function installFakeShell(): FakeShell {
	const shell = new FakeShell();
	window.__TOLVY__ = shell;
	return shell;
}
