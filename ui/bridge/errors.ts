// The page's own errors go to the back end's UI log. Nothing here may raise a further error:
// a failing log_ui is dropped, and values that cannot be turned into text still give some text.
import { nativeBridge } from './native';

/** Writes one line to the UI log; never rejects. */
export function logUi(message: string): Promise<void> {
	try {
		return Promise.resolve(nativeBridge.logUi(message)).then(ignore, ignore);
	} catch {
		return Promise.resolve();
	}
}

function ignore(): void {}

/** What a caught failure says: an error's message, any other value as text. */
export const errorText = (failure: unknown): string =>
	failure instanceof Error ? failure.message : String(failure);

function asText(value: unknown): string {
	try {
		return String(value);
	} catch {
		// Objects without a prototype or with a throwing toString.
		try {
			return Object.prototype.toString.call(value);
		} catch {
			return '[object]';
		}
	}
}

function stackText(reason: unknown): string | undefined {
	if (typeof reason !== 'object' || reason === null) return undefined;
	try {
		const stack = (reason as { stack?: unknown }).stack;
		if (!stack) return undefined;
		const text = asText(stack);
		// Some engines leave the error's own "Name: message" out of the stack: put it first so the
		// log line says what failed whichever web view the page runs in.
		const head = asText(reason);
		return text.startsWith(head) || !(reason instanceof Error) ? text : `${head}\n${text}`;
	} catch {
		return undefined;
	}
}

function rejectionText(reason: unknown): string {
	return stackText(reason) ?? asText(reason);
}

interface ErrorHookTarget {
	addEventListener(type: string, listener: (event: Event) => void): void;
}

/**
 * Forwards uncaught errors, unhandled rejections and console errors to the UI log, in that
 * order of installation. The page installs them once every module is set up, before the mount.
 */
export function installErrorHooks(
	target: ErrorHookTarget = window,
	con: Pick<Console, 'error'> = console,
): void {
	target.addEventListener('error', (event) => {
		const e = event as ErrorEvent;
		logUi(`error: ${e.message} @ ${e.filename}:${e.lineno}:${e.colno}`);
	});
	target.addEventListener('unhandledrejection', (event) => {
		logUi(`unhandled: ${rejectionText((event as PromiseRejectionEvent).reason)}`);
	});
	const previous = con.error;
	con.error = (...args: unknown[]) => {
		logUi(`console.error: ${args.map(asText).join(' ')}`);
		previous.apply(con, args);
	};
}
