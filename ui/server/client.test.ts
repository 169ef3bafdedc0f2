// The product server's client: requests, failures and credits, model and speech calls.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import { setLanguage } from '../bridge';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import {
	configureServerClient,
	creditState,
	resetServerClient,
	serverApi,
	ServerError,
	setSessionToken,
} from './client.svelte';
import { shellFetch } from './http';

let shell: FakeShell;

const encode = (text: string) => btoa(String.fromCharCode(...new TextEncoder().encode(text)));

/** Scripts the shell's HTTP component to answer every request with this status, headers and body. */
function serve(status: number, body = '', headers: [string, string][] = []) {
	shell.answer('plugin:http|fetch', 7);
	shell.answer('plugin:http|fetch_send', { status, statusText: '', url: '', headers, rid: 7 });
	shell.answer('plugin:http|fetch_read_body', encode(body));
}

/** What went out: the URL, method, headers and body text of each request. */
function sent() {
	return shell.argsOf('plugin:http|fetch').map((args) => {
		const config = args.clientConfig as Record<string, unknown>;
		return {
			...config,
			text:
				typeof config.data === 'string'
					? new TextDecoder().decode(Uint8Array.from(atob(config.data), (c) => c.charCodeAt(0)))
					: null,
		} as {
			url: string;
			method: string;
			headers: [string, string][];
			connectTimeout: number;
			text: string | null;
		};
	});
}

async function failure(promise: Promise<unknown>): Promise<ServerError> {
	try {
		await promise;
	} catch (error) {
		expect(error).toBeInstanceOf(ServerError);
		return error as ServerError;
	}
	throw new Error('no failure');
}

beforeEach(() => {
	shell = installFakeShell();
	shell.answer('secret_get', 'tok-1');
	resetServerClient();
	configureServerClient({ base: 'http://127.0.0.1:8787', fetch: shellFetch });
	setLanguage('en');
});

describe('requests', () => {
	it('sends the headers in order, the JSON body and the connect timeout', async () => {
		setLanguage('is');
		serve(200, '{"ok":true}');
		expect(await serverApi.json('v1/billing/plan', 'POST', { id: 'pro' })).toEqual({ ok: true });
		const [request] = sent();
		expect(request).toMatchObject({
			url: 'http://127.0.0.1:8787/v1/billing/plan',
			method: 'POST',
			connectTimeout: 15000,
			text: '{"id":"pro"}',
			headers: [
				['Accept-Language', 'is'],
				['Authorization', 'Bearer tok-1'],
				['Content-Type', 'application/json'],
			],
		});
	});

	it.each([null, ''])(
		'sends no Authorization without a token (%j), and reads the store once',
		async (stored) => {
			shell.answer('secret_get', stored);
			serve(200, '{}');
			await serverApi.json('v1/config');
			await serverApi.json('v1/config', 'GET', { ignored: true });
			expect(sent().map((r) => r.headers)).toEqual([
				[['Accept-Language', 'en']],
				[['Accept-Language', 'en']],
			]);
			expect(sent()[1]!.text).toBeNull();
			expect(shell.argsOf('secret_get')).toEqual([{ account: 'session' }]);
		},
	);

	it('uses a token set later and removes the stored one on sign-out', async () => {
		serve(200, '{}');
		await setSessionToken('tok-2');
		await serverApi.json('v1/me');
		await setSessionToken(null);
		await serverApi.json('v1/me');
		expect(sent().map((r) => r.headers.length)).toEqual([2, 1]);
		expect(sent()[0]!.headers[1]).toEqual(['Authorization', 'Bearer tok-2']);
		expect(shell.argsOf('secret_set')).toEqual([
			{ account: 'session', value: 'tok-2' },
			{ account: 'session', value: '' },
		]);
	});

	it('goes on without a keyring: an unreadable store is no session, a refused one keeps it for the run', async () => {
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		shell.reject('secret_get', 'The name org.freedesktop.secrets was not provided');
		shell.reject('secret_set', 'The name org.freedesktop.secrets was not provided');
		serve(200, '{}');
		await serverApi.json('v1/config');
		await serverApi.json('v1/config');
		await setSessionToken('tok-3');
		await serverApi.json('v1/me');
		expect(sent().map((r) => r.headers.length)).toEqual([1, 1, 2]);
		expect(sent()[2]!.headers[1]).toEqual(['Authorization', 'Bearer tok-3']);
		// The failed read was not kept: the second request asked the store again.
		expect(shell.argsOf('secret_get')).toHaveLength(2);
		expect(logged).toHaveBeenCalled();
		logged.mockRestore();
	});

	it.each([
		['http://h:1', 'http://h:1/v1/me'],
		['http://h:1/', 'http://h:1/v1/me'],
		['http://h:1//', 'http://h:1//v1/me'],
	])('joins the base %s and the route', async (base, url) => {
		configureServerClient({ base });
		serve(200, '{}');
		await serverApi.json('v1/me');
		expect(sent()[0]!.url).toBe(url);
	});
});

describe('failures and credits', () => {
	it.each([
		['401 with an error text', 401, '{"error":"Session ended."}', 'Session ended.', '', '', 1],
		[
			'404 of a missing route',
			404,
			'{"message":"Route GET /v1/x not found","error":"x"}',
			"This part of Tolvy isn't available on the server yet. It will work after the next server update.",
			'not_deployed',
			'',
			0,
		],
		[
			'404 without the route message',
			404,
			'{"message":"Ticket gone"}',
			'The server returned error 404.',
			'',
			'',
			0,
		],
		['500 that is not JSON', 500, '<html>oops</html>', 'The server returned error 500.', '', '', 0],
		[
			'empty error text',
			409,
			'{"error":"","code":"email_taken","ref":"R1"}',
			'The server returned error 409.',
			'email_taken',
			'R1',
			0,
		],
		[
			'error with code and ref',
			502,
			'{"error":"Payment failed.","code":"payment_error","ref":"ABC"}',
			'Payment failed.',
			'payment_error',
			'ABC',
			0,
		],
	])('%s', async (_name, status, body, message, code, ref, signedOut) => {
		serve(status as number, body as string);
		const error = await failure(serverApi.json('v1/x'));
		expect([error.message, error.code, error.ref]).toEqual([message, code, ref]);
		expect(creditState.signedOut).toBe(signedOut);
	});

	it('counts every 401', async () => {
		serve(401, '{}');
		await failure(serverApi.json('v1/me'));
		await failure(serverApi.json('v1/me'));
		expect(creditState.signedOut).toBe(2);
	});

	it('does not count a 401 about a session replaced while the request was out', async () => {
		let release: () => void = () => {};
		shell.answer(
			'plugin:http|fetch_send',
			() =>
				new Promise((resolve) => {
					release = () => resolve({ status: 401, headers: [], rid: 7 });
				}),
		);
		shell.answer('plugin:http|fetch', 7);
		shell.answer('plugin:http|fetch_read_body', encode('{}'));
		const stale = failure(serverApi.json('v1/tickets'));
		await vi.waitFor(() => expect(shell.argsOf('plugin:http|fetch_send')).toHaveLength(1));
		await setSessionToken('tok-2');
		release();
		await stale;
		expect(creditState.signedOut).toBe(0);
	});

	it('takes x-credits from failed answers too, 0 included', async () => {
		serve(200, '{}', [['X-Credits', '1234']]);
		await serverApi.json('v1/me');
		expect(creditState.credits).toBe(1234);
		serve(400, '{"error":"No."}', [['x-credits', '0']]);
		await failure(serverApi.json('v1/me'));
		expect(creditState.credits).toBe(0);
		serve(200, '{}');
		await serverApi.json('v1/me');
		expect(creditState.credits).toBe(0);
	});

	it('turns a failed exchange into "offline", in the UI language', async () => {
		const logged = vi.spyOn(console, 'error').mockImplementation(() => {});
		shell.reject('plugin:http|fetch_send', 'connection refused');
		setLanguage('is');
		const error = await failure(serverApi.json('v1/me'));
		expect(error.code).toBe('offline');
		expect(error.message).toBe(
			'Næ ekki sambandi við Tolvy núna. Athugaðu nettenginguna og reyndu aftur eftir smá stund.',
		);
		expect(logged).toHaveBeenCalledWith(
			'Tolvy server unreachable:',
			'http://127.0.0.1:8787',
			'connection refused',
		);
		logged.mockRestore();
	});

	it('words bare statuses in Icelandic', async () => {
		setLanguage('is');
		serve(503, '');
		expect((await failure(serverApi.json('v1/me'))).message).toBe(
			'Þjónninn svaraði með villu 503.',
		);
	});

	it('passes a successful answer that is not JSON on as the parser error', async () => {
		serve(200, 'not json');
		await expect(serverApi.json('v1/me')).rejects.toBeInstanceOf(SyntaxError);
	});
});

describe('model and speech calls', () => {
	it.each([
		[{ messages: [], level: '' }, '{"messages":[]}'],
		[{ messages: [] }, '{"messages":[]}'],
		[{ messages: [], level: 'fast' }, '{"messages":[],"level":"fast"}'],
	])('claude sends %j as %s', async (request, text) => {
		serve(200, '{"content":[]}');
		expect(await serverApi.claude(request)).toEqual({ content: [] });
		expect(sent()[0]).toMatchObject({
			url: 'http://127.0.0.1:8787/v1/claude',
			method: 'POST',
			text,
		});
	});

	it.each([
		['', '', 'v1/stt'],
		['', 'Tolvy, Jón', 'v1/stt?hint=Tolvy%2C+J%C3%B3n'],
		['is', '', 'v1/stt?lang=is'],
		['is', 'a&b=c', 'v1/stt?lang=is&hint=a%26b%3Dc'],
	])('transcribe with lang %j and hint %j posts to %s', async (lang, hint, route) => {
		serve(200, '{"text":"halló"}');
		expect(await serverApi.transcribe(btoa('RIFF'), lang, hint)).toBe('halló');
		const [request] = sent();
		expect(request!.url).toBe(`http://127.0.0.1:8787/${route}`);
		expect(request!.text).toBe('RIFF');
		expect(request!.headers.at(-1)).toEqual(['Content-Type', 'audio/wav']);
	});

	it('transcribe answers an empty text when the answer has none', async () => {
		serve(200, '{}');
		expect(await serverApi.transcribe(btoa('RIFF'), '', '')).toBe('');
	});

	it('speech posts the text and answers MP3 audio', async () => {
		serve(200, 'ID3-bytes');
		const audio = await serverApi.speech('Halló', 'alloy', 'is');
		expect(audio.type).toBe('audio/mpeg');
		expect(new TextDecoder().decode(new Uint8Array(await audio.arrayBuffer()))).toBe('ID3-bytes');
		expect(sent()[0]).toMatchObject({
			url: 'http://127.0.0.1:8787/v1/tts',
			text: '{"text":"Halló","voice":"alloy","lang":"is"}',
		});
	});
});
