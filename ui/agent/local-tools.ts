// The catalogue tools that run on this computer: screen memory, windows, clipboard and notes,
// opening addresses and apps, the user's web APIs and SSH servers. Every answer is written for
// the model, and no failure leaves as an exception.
import {
	errorText,
	type FrameRow,
	nativeBridge,
	openUrl,
	type ScreenSnapshot,
	uiText,
} from '../bridge';
import { apiAuthFor, apiConnections, setConnectionConfirm, sshConnections } from '../connections';
import { shellFetch } from '../server';
import { type Bot, settingsState } from '../stores';
import { isGoogleTool, type ContentBlock, type ToolOutcome } from './catalogue';
import { askUnlessStopped } from './control.svelte';
import { runGoogleTool } from './google';
import { cutText, firstUnits, formatClock, formatStamp, jpegBlock, parseToolTime } from './text';

type Input = Record<string, unknown>;

/** The screens of the latest screenBlocks, the focused one first. */
export let lastScreens: ScreenSnapshot[] = [];

const HTTP_CONNECT_TIMEOUT_MS = 15_000;
const SSH_CONFIRM_TIMEOUT_MS = 300_000;
const SEARCH_LIMIT_DEFAULT = 15;
const SEARCH_LIMIT_MAX = 50;
const FAR_FUTURE = 4_000_000_000;
const SPAN_GAP_S = 600;
const TIMELINE_ROWS = 20_000;
const TIMELINE_LINES = 300;

/** An input as text, "" when missing. */
function asText(value: unknown): string {
	return value === undefined || value === null ? '' : String(value);
}

const now = () => Date.now() / 1000;

/** The current screens as content blocks, their recognised text sharing one budget. */
export async function screenBlocks(budget: number): Promise<ContentBlock[]> {
	const screens = await nativeBridge.screen();
	lastScreens = screens;
	const share = Math.floor(budget / Math.max(1, screens.length));
	const blocks: ContentBlock[] = [
		{ type: 'text', text: `Screens now (${formatStamp(now())}): ${screens.length} connected.` },
	];
	screens.forEach((screen, index) => {
		const head = `Screen ${index + 1}${screen.focused ? ' (focused)' : ''}`;
		blocks.push({
			type: 'text',
			text: `${head} — ${screen.app} — ${screen.title}\nOCR text:\n${firstUnits(screen.text ?? '', share)}`,
		});
		blocks.push(jpegBlock(screen.jpeg));
	});
	return blocks;
}

function searchLimit(value: unknown): number {
	const asked = typeof value === 'number' ? value : Number(asText(value) || NaN);
	if (!Number.isFinite(asked)) return SEARCH_LIMIT_DEFAULT;
	// SQLite reads a negative limit as none: every match would come back.
	return Math.min(SEARCH_LIMIT_MAX, Math.max(1, Math.trunc(asked)));
}

async function searchMemory(input: Input): Promise<ToolOutcome> {
	const query = asText(input.query);
	const rows = await nativeBridge.search(
		query,
		parseToolTime(input.since) ?? 0,
		parseToolTime(input.until, true) ?? FAR_FUTURE,
		typeof input.app === 'string' ? input.app : null,
		searchLimit(input.limit),
	);
	if (rows.length === 0) return { content: `Nothing found for “${query}”.` };
	return {
		content: rows
			.map(
				(row) =>
					`#${row.id} [${formatStamp(row.ts)}] ${row.app} — ${row.title}\n${row.snippet ?? ''}`,
			)
			.join('\n\n'),
	};
}

interface Span {
	start: number;
	end: number;
	app: string;
	title: string;
	id: number;
}

/** Rows in time order merged into spans of one app and title with gaps under ten minutes. */
export function timelineSpans(rows: FrameRow[]): Span[] {
	const spans: Span[] = [];
	for (const row of rows) {
		const last = spans[spans.length - 1];
		if (
			last &&
			last.app === row.app &&
			last.title === row.title &&
			row.ts < last.end + SPAN_GAP_S
		) {
			last.end = Math.max(last.end, row.last_seen);
		} else {
			spans.push({ start: row.ts, end: row.last_seen, app: row.app, title: row.title, id: row.id });
		}
	}
	return spans;
}

async function timeline(input: Input): Promise<ToolOutcome> {
	const since = parseToolTime(input.since) ?? now() - 7_200;
	const until = parseToolTime(input.until, true) ?? now();
	const rows = await nativeBridge.range(since, until, TIMELINE_ROWS);
	if (rows.length === 0) return { content: 'No screens in this period.' };
	let lines = timelineSpans(rows).map(
		(span) =>
			`${formatStamp(span.start)}–${formatClock(span.end)}  ${span.app} — ${span.title}  (#${span.id})`,
	);
	if (lines.length > TIMELINE_LINES) {
		const skipped = lines.length - TIMELINE_LINES;
		lines = [`(${skipped} earlier lines skipped — narrow the period)`, ...lines.slice(skipped)];
	}
	return { content: lines.join('\n') };
}

async function getCapture(input: Input): Promise<ToolOutcome> {
	const row = await nativeBridge.frame(Number(input.id));
	if (!row) return { content: 'No screen with that id.', isError: true };
	return {
		content: `#${row.id} [${formatStamp(row.ts)}–${formatClock(row.last_seen)}] ${row.app} — ${row.title}\nOCR text:\n${firstUnits(row.text ?? '', 10_000)}`,
	};
}

async function listWindows(): Promise<ToolOutcome> {
	const windows = await nativeBridge.windowsList(settingsState.excluded);
	if (windows.length === 0) return { content: 'No windows found.' };
	return {
		content: windows
			.map(
				(window) =>
					`${window.app} — ${window.title || '(untitled)'}${window.minimized ? ' (minimised)' : ''}`,
			)
			.join('\n'),
	};
}

async function readWindow(input: Input): Promise<ToolOutcome> {
	const title = asText(input.title);
	const [app, found, text] = await nativeBridge.windowRead(
		asText(input.app),
		title === '' ? null : title,
		settingsState.excluded,
	);
	const body = text === '' ? '(no readable text in this window)' : cutText(text, 60_000);
	return { content: `${app} — ${found}\n\n${body}` };
}

async function openAddress(input: Input): Promise<ToolOutcome> {
	const url = asText(input.url);
	if (!/^(https:|http:|mailto:)/i.test(url)) return { content: 'Invalid URL.', isError: true };
	await openUrl(url);
	return { content: `Opened ${url}.` };
}

/** The body of http_request: only the user's connected web APIs, with their secret attached. */
export async function runHttpRequest(input: Input, _bot: Bot | null): Promise<ToolOutcome> {
	const method = (asText(input.method) || 'GET').toUpperCase();
	let url: URL;
	try {
		url = new URL(asText(input.url));
	} catch {
		return { content: 'Invalid URL.', isError: true };
	}
	if (url.protocol !== 'https:') return { content: 'Only https URLs are allowed.', isError: true };
	const auth = await apiAuthFor(url);
	if (!auth) {
		const names = apiConnections()
			.map((connection) => connection.name)
			.join(', ');
		return {
			content: `The domain ${url.hostname.toLowerCase()} isn't among the user's connected web APIs (${names || 'none'}).`,
			isError: true,
		};
	}
	const headers: [string, string][] = Object.entries(auth.headers);
	const body = asText(input.body);
	let bytes: Uint8Array | undefined;
	if (method !== 'GET' && body !== '') {
		bytes = new TextEncoder().encode(body);
		headers.push(['Content-Type', asText(input.content_type) || 'application/json']);
	}
	// Redirects are not followed: the shell would carry a custom secret header to wherever one points.
	const response = await shellFetch({
		url: url.href,
		method,
		headers,
		body: bytes,
		connectTimeout: HTTP_CONNECT_TIMEOUT_MS,
		maxRedirections: 0,
	});
	const text = new TextDecoder().decode(await response.bytes());
	return {
		content: `HTTP ${response.status}\n${cutText(text, 20_000)}`,
		isError: response.status >= 400,
	};
}

/** The body of ssh_run: on the server named exactly, after the user's consent unless waived. */
export async function runSshTool(
	input: Input,
	bot: Bot | null,
	signal?: AbortSignal,
): Promise<ToolOutcome> {
	const wanted = asText(input.server).trim().toLowerCase();
	const servers = sshConnections();
	// Only an exact name: once "Always allow" is set, nothing would ask before a wrong server ran it.
	const server = servers.find((connection) => connection.name.toLowerCase() === wanted);
	if (!server) {
		const names = servers.map((connection) => connection.name).join(', ');
		return {
			content: `No SSH server named “${asText(input.server)}”. Connected: ${names || 'none'}.`,
			isError: true,
		};
	}
	const command = asText(input.command).trim();
	if (command === '') return { content: 'Command missing.', isError: true };
	if (server.confirm !== false) {
		const name = bot?.name ?? 'Tolvy';
		const answer = await askUnlessStopped(
			signal,
			uiText(
				`${name} wants to run a command on ${server.name}`,
				`${name} vill keyra skipun á ${server.name}`,
			),
			command,
			[
				{ label: uiText('Run', 'Keyra'), value: 'run', kind: 'primary' },
				{
					label: uiText(`Always allow on ${server.name}`, `Leyfa alltaf á ${server.name}`),
					value: 'always',
				},
				{ label: uiText("Don't run", 'Ekki keyra'), value: 'decline' },
			],
			SSH_CONFIRM_TIMEOUT_MS,
		);
		if (answer === 'decline') {
			return {
				content:
					"The user declined to run this command. Don't retry it; ask what they want instead.",
				isError: true,
			};
		}
		if (answer === 'always') setConnectionConfirm(server.id, false);
	}
	const asked = Number(input.timeout);
	// The back end takes whole seconds only; a fraction waits the next whole second.
	const timeout = Number.isFinite(asked) && asked > 0 ? Math.ceil(Math.min(asked, 900)) : 120;
	const result = await nativeBridge.ssh(
		{
			host: server.host ?? '',
			user: server.user ?? '',
			port: server.port ?? 22,
			identity: server.identity || null,
		},
		command,
		timeout,
	);
	const exit = result.timed_out ? 'timeout' : result.code === null ? '?' : String(result.code);
	const lines = [`exit ${exit}`];
	if (result.stdout.trim() !== '') lines.push(`stdout:\n${cutText(result.stdout, 20_000)}`);
	if (result.stderr.trim() !== '') lines.push(`stderr:\n${cutText(result.stderr, 8_000)}`);
	return { content: lines.join('\n'), isError: result.timed_out || result.code !== 0 };
}

async function dispatch(
	name: string,
	input: Input,
	bot: Bot | null,
	signal?: AbortSignal,
): Promise<ToolOutcome> {
	switch (name) {
		case 'search_memory':
			return searchMemory(input);
		case 'timeline':
			return timeline(input);
		case 'get_capture':
			return getCapture(input);
		case 'current_screen':
			return { content: await screenBlocks(6_000) };
		case 'open_url':
			return openAddress(input);
		case 'open_app': {
			const app = asText(input.name);
			await nativeBridge.openApp(app);
			return { content: `Opened ${app}.` };
		}
		case 'copy_to_clipboard':
			await nativeBridge.clipboard(asText(input.text));
			return { content: 'The text is on the clipboard.' };
		case 'save_note':
			return {
				content: `Saved to ${await nativeBridge.saveNote(asText(input.title), asText(input.text))}.`,
			};
		case 'list_windows':
			return listWindows();
		case 'read_window':
			return readWindow(input);
		case 'http_request':
			return runHttpRequest(input, bot);
		case 'ssh_run':
			return runSshTool(input, bot, signal);
	}
	if (isGoogleTool(name)) return runGoogleTool(name, input);
	return { content: `Unknown tool: ${name}`, isError: true };
}

/**
 * Runs one catalogue tool for the model. Never throws: a rejected command, a failed request or an
 * unexpected answer becomes "Error: " and its message. The signal ends a pending confirmation.
 */
export async function runLocalTool(
	name: string,
	input: unknown,
	bot: Bot | null,
	signal?: AbortSignal,
): Promise<ToolOutcome> {
	if (!input || typeof input !== 'object' || Array.isArray(input))
		return { content: 'Error: the tool input must be a JSON object.', isError: true };
	try {
		return await dispatch(name, input as Input, bot, signal);
	} catch (error) {
		return {
			content: `Error: ${errorText(error)}`,
			isError: true,
		};
	}
}
