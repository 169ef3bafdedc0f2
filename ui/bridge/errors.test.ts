// The error hooks: every kind of page error reaches the UI log once, and logging never throws.
import { beforeEach, describe, expect, it, vi, type Mock } from 'vitest';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { installErrorHooks, logUi } from './errors';

let shell: FakeShell;
let target: EventTarget;
let previous: Mock<(...args: unknown[]) => void>;
let con: { error: (...args: unknown[]) => void };

beforeEach(() => {
	shell = installFakeShell();
	target = new EventTarget();
	previous = vi.fn<(...args: unknown[]) => void>();
	con = { error: previous };
	installErrorHooks(target, con);
});

function logged(): unknown[] {
	return shell.argsOf('log_ui').map((args) => args.message);
}

function rejection(reason: unknown): Event {
	return Object.assign(new Event('unhandledrejection'), { reason });
}

describe('error hooks', () => {
	it('forwards an uncaught error with its place', () => {
		target.dispatchEvent(
			new ErrorEvent('error', {
				message: 'Uncaught TypeError: x is undefined',
				filename: 'tolvy://localhost/assets/index-abc.js',
				lineno: 12,
				colno: 34,
			}),
		);
		expect(logged()).toEqual([
			'error: Uncaught TypeError: x is undefined @ tolvy://localhost/assets/index-abc.js:12:34',
		]);
	});

	it.each([
		['a plain string', 'server down', 'unhandled: server down'],
		['undefined', undefined, 'unhandled: undefined'],
		['an object without stack', { code: 401 }, 'unhandled: [object Object]'],
		['an object without prototype', Object.create(null), 'unhandled: [object Object]'],
		['a stack-like object', { stack: 'at f (a.js:1:2)' }, 'unhandled: at f (a.js:1:2)'],
		[
			'an error whose stack names it',
			Object.assign(new Error('boom'), { stack: 'Error: boom\n    at f (a.js:1:2)' }),
			'unhandled: Error: boom\n    at f (a.js:1:2)',
		],
		[
			// The Linux web view's stacks hold only the frames.
			'an error whose stack leaves out its message',
			Object.assign(new TypeError('boom'), { stack: 'f@a.js:1:2' }),
			'unhandled: TypeError: boom\nf@a.js:1:2',
		],
		[
			'an error with an empty stack',
			Object.assign(new Error('boom'), { stack: '' }),
			'unhandled: Error: boom',
		],
	])('forwards an unhandled rejection of %s', (_, reason, line) => {
		target.dispatchEvent(rejection(reason));
		expect(logged()).toEqual([line]);
	});

	it('forwards console errors and still prints them to the previous console', () => {
		const object = { a: 1 };
		const error = new Error('bad');
		con.error('Tolvy server unreachable:', object, error, 3, null);
		expect(logged()).toEqual([
			'console.error: Tolvy server unreachable: [object Object] Error: bad 3 null',
		]);
		expect(previous).toHaveBeenCalledWith('Tolvy server unreachable:', object, error, 3, null);

		con.error();
		expect(logged()[1]).toBe('console.error: ');
		expect(previous).toHaveBeenCalledTimes(2);
	});

	it('swallows every way log_ui can fail', async () => {
		shell.reject('log_ui', 'disk full');
		con.error('one');
		target.dispatchEvent(rejection('two'));
		await expect(logUi('three')).resolves.toBeUndefined();

		shell.answer('log_ui', () => {
			throw new Error('channel closed');
		});
		await expect(logUi('four')).resolves.toBeUndefined();

		window.__TOLVY__ = {
			invoke: () => {
				throw new Error('shell gone');
			},
			listen: () => () => {},
		};
		expect(() => con.error('five')).not.toThrow();
		await expect(logUi('six')).resolves.toBeUndefined();

		delete window.__TOLVY__;
		await expect(logUi('seven')).resolves.toBeUndefined();
		expect(previous).toHaveBeenCalledTimes(2);
	});
});
