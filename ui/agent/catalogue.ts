// The tools every model call offers: their definitions as the model reads them, which of them
// a call carries, and the line the chat shows when one runs.
import { uiText } from '../bridge';
import { apiConnections, sshConnections } from '../connections';
import { accountState, type Bot, settingsState } from '../stores';
import { firstUnits } from './text';

export interface PropertySchema {
	type: string;
	items?: PropertySchema | ObjectSchema;
	description?: string;
}

export interface ObjectSchema {
	type: 'object';
	description?: string;
	required?: string[];
	properties: Record<string, PropertySchema | ObjectSchema>;
}

export interface ToolDefinition {
	name: string;
	description: string;
	input_schema: ObjectSchema;
}

/** Asks the model proxy for the provider's mouse-and-keyboard tool set. */
export const computerToolset = { type: 'computer_toolset_20260801' } as const;
export type ToolEntry = ToolDefinition | typeof computerToolset;

export type ContentBlock = Record<string, unknown> & { type: string };

/** What a local or Google tool answers the agent loop. */
export interface ToolOutcome {
	content: string | ContentBlock[];
	isError?: boolean;
}

type Input = [name: string, type: PropertySchema | string, description?: string];

const STRINGS: PropertySchema = { type: 'array', items: { type: 'string' } };

function property(type: PropertySchema | string, description?: string): PropertySchema {
	const base = typeof type === 'string' ? { type } : type;
	return description === undefined ? { ...base } : { ...base, description };
}

function tool(
	name: string,
	description: string,
	inputs: Input[],
	required: string[] = [],
): ToolDefinition {
	const properties: Record<string, PropertySchema> = {};
	for (const [key, type, text] of inputs) properties[key] = property(type, text);
	return { name, description, input_schema: { type: 'object', properties, required } };
}

export const memoryTools: ToolDefinition[] = [
	tool(
		'search_memory',
		'Search the OCR text of every saved screen. Returns #id, time, app, window title and a snippet. Words are OR-ed with prefix matching. OCR can garble accented letters — try spellings without them. Non-text imagery is recorded in English as “[Visual: …]”.',
		[
			['query', 'string', 'Search words'],
			['since', 'string', "From, local time 'yyyy-MM-dd HH:mm' or 'yyyy-MM-dd'"],
			['until', 'string', 'Until, same format'],
			['app', 'string', 'Limit to an app (part of its name)'],
			['limit', 'integer', 'Max results, default 15'],
		],
		['query'],
	),
	tool(
		'timeline',
		'Which apps and windows were in front during a period. Good for “what was I doing yesterday afternoon?”.',
		[
			['since', 'string', "From 'yyyy-MM-dd HH:mm'"],
			['until', 'string', 'Until; default now'],
		],
		['since'],
	),
	tool(
		'get_capture',
		'Full OCR text of one saved screen by #id.',
		[['id', 'integer', 'Screen id']],
		['id'],
	),
	tool(
		'current_screen',
		"Take a screenshot of every connected screen now and read their text. Use when the user wants help with what they're doing.",
		[],
	),
];

export const windowTools: ToolDefinition[] = [
	tool(
		'list_windows',
		'List every open window on the computer — including ones hidden behind others and minimised — with app name and window title.',
		[],
	),
	tool(
		'read_window',
		"Read ALL the text in a window, including parts scrolled out of view, even if the window is in the background. Also lists the titles of browser tabs in that window (only the active tab's page text is available). Prefer this over screenshots or scrolling when you need what's in an app.",
		[
			['app', 'string', "App name, e.g. 'Safari', 'Chrome', 'Mail', 'Word'"],
			['title', 'string', 'Optional part of the window title to pick the right window'],
		],
		['app'],
	),
];

export const outputTools: ToolDefinition[] = [
	tool(
		'copy_to_clipboard',
		'Put text on the clipboard.',
		[['text', 'string', 'The text']],
		['text'],
	),
	tool(
		'save_note',
		'Save a note or draft as a text file in Documents/Tolvy.',
		[
			['title', 'string', 'Short title'],
			['text', 'string', 'Content'],
		],
		['title', 'text'],
	),
];

export const openTools: ToolDefinition[] = [
	tool(
		'open_url',
		'Open a URL in the default browser.',
		[['url', 'string', 'https://, http:// or mailto:']],
		['url'],
	),
	tool(
		'open_app',
		'Open an app on the computer by name.',
		[['name', 'string', "e.g. 'Mail', 'Spotify'"]],
		['name'],
	),
];

export const httpRequestTool = tool(
	'http_request',
	'Send an HTTP request to one of the web APIs the user connected in Tolvy. Only those domains work; authentication is added automatically.',
	[
		['method', 'string', 'GET, POST, PUT, PATCH or DELETE'],
		['url', 'string', 'Full https URL'],
		['body', 'string', 'Body, usually JSON'],
		['content_type', 'string', 'Default application/json'],
	],
	['method', 'url'],
);

export const sshRunTool = tool(
	'ssh_run',
	"Run a shell command on one of the user's servers over SSH and get its output. Use this for server work instead of controlling the screen.",
	[
		['server', 'string', "The server's name as the user named it"],
		['command', 'string', 'The shell command (bash)'],
		['timeout', 'integer', 'Seconds to wait, default 120, max 900'],
	],
	['server', 'command'],
);

const ACCOUNT: Input = [
	'account',
	'string',
	'Which connected Google account (email) to use. Leave out to use the default; for searches, leaving it out searches every connected account.',
];

function google(name: string, description: string, inputs: Input[], required: string[] = []) {
	return tool(name, description, [...inputs, ACCOUNT], required);
}

const SLIDE: ObjectSchema = {
	type: 'object',
	properties: {
		title: { type: 'string', description: 'Slide title' },
		body: { type: 'string', description: 'Slide text' },
	},
	required: ['title'],
};

export const googleTools: ToolDefinition[] = [
	google(
		'gmail_search',
		"Search the user's Gmail with Gmail query syntax (e.g. 'from:zov is:unread newer_than:7d').",
		[
			['query', 'string', 'Gmail query'],
			['max', 'integer', 'Max, default 10'],
		],
		['query'],
	),
	google('gmail_read', 'Read a whole email by id.', [['id', 'string', 'Message id']], ['id']),
	google(
		'gmail_send',
		'Send an email as the user. With reply_to_id it replies in the same thread.',
		[
			['to', 'string', 'Recipients, comma separated'],
			['subject', 'string', 'Subject'],
			['body', 'string', 'Plain text body'],
			['cc', 'string', 'Cc'],
			['reply_to_id', 'string', 'Id of the email being replied to'],
		],
		['to', 'subject', 'body'],
	),
	google('gmail_labels', "List the user's Gmail labels (folders) with their ids.", []),
	google(
		'gmail_modify',
		'Organise emails: archive, move to a label/folder, add or remove labels, mark read/unread, star. Takes message ids from gmail_search; pass the account the emails came from.',
		[
			['ids', STRINGS, 'Message ids'],
			[
				'action',
				'string',
				'Optional shortcut: archive, move, mark_read, mark_unread, star, unstar, inbox (back to inbox)',
			],
			['label', 'string', "Label/folder name for action=move (created if it doesn't exist)"],
			['add', STRINGS, 'Label names to add'],
			['remove', STRINGS, 'Label names to remove'],
		],
		['ids'],
	),
	google(
		'gmail_trash',
		"Move emails to Gmail's Trash (recoverable for 30 days). Only when the user asked to delete them. Pass the account the emails came from.",
		[['ids', STRINGS, 'Message ids']],
		['ids'],
	),
	google(
		'gmail_draft',
		'Save an email as a Gmail draft without sending.',
		[
			['to', 'string', 'Recipients'],
			['subject', 'string', 'Subject'],
			['body', 'string', 'Body'],
		],
		['to', 'subject', 'body'],
	),
	google(
		'calendar_events',
		"Events in the user's primary calendar for a period.",
		[
			['from', 'string', "'yyyy-MM-dd HH:mm' or 'yyyy-MM-dd'"],
			['to', 'string', 'Until'],
			['query', 'string', 'Search words'],
		],
		['from'],
	),
	google(
		'calendar_create',
		"Create an event in the user's primary calendar. A date without time = all-day.",
		[
			['summary', 'string', 'Title'],
			['start', 'string', "'yyyy-MM-dd HH:mm' or 'yyyy-MM-dd'"],
			['end', 'string', 'Same format'],
			['description', 'string', 'Description'],
			['location', 'string', 'Location'],
			['attendees', STRINGS],
		],
		['summary', 'start', 'end'],
	),
	google(
		'drive_search',
		'Search Google Drive by name and content.',
		[
			['query', 'string', 'Search words'],
			['max', 'integer', 'Max, default 10'],
		],
		['query'],
	),
	google(
		'drive_read',
		'Read a Drive file: Docs as text, Sheets as CSV, PDFs and text files.',
		[['id', 'string', 'File id']],
		['id'],
	),
	google(
		'docs_create',
		'Create a Google Doc with text and return its link.',
		[
			['title', 'string', 'Title'],
			['text', 'string', 'Content'],
		],
		['title', 'text'],
	),
	google(
		'sheets_read',
		'Read values from Google Sheets.',
		[
			['id', 'string', 'Spreadsheet id'],
			['range', 'string', "e.g. 'Sheet1!A1:F50'"],
		],
		['id', 'range'],
	),
	google(
		'sheets_append',
		'Append rows to a Google Sheet.',
		[
			['id', 'string', 'Spreadsheet id'],
			['range', 'string', "e.g. 'Sheet1!A:F'"],
			['rows', { type: 'array', items: STRINGS }, 'Rows; each row is a list of values'],
		],
		['id', 'range', 'rows'],
	),
	google(
		'slides_create',
		'Create a Google Slides presentation and return its link. Each slide gets a title and body text (use line breaks for bullet points).',
		[
			['title', 'string', 'Presentation title'],
			['slides', { type: 'array', items: SLIDE }, 'The slides after the title slide'],
		],
		['title', 'slides'],
	),
	google(
		'slides_read',
		'Read the text of a Google Slides presentation, slide by slide.',
		[['id', 'string', 'Presentation id (from the link or drive_search)']],
		['id'],
	),
	google(
		'contacts_search',
		"Search the user's contacts by name, email or phone.",
		[['query', 'string', 'Search words']],
		['query'],
	),
	google('tasks_list', "Open tasks in the user's Google Tasks.", []),
	google(
		'tasks_add',
		"Add a task to the user's Google Tasks.",
		[
			['title', 'string', 'Task'],
			['notes', 'string', 'Notes'],
			['due', 'string', "Due 'yyyy-MM-dd'"],
		],
		['title'],
	),
];

const GOOGLE_NAMES = new Set(googleTools.map((definition) => definition.name));

export function isGoogleTool(name: string): boolean {
	return GOOGLE_NAMES.has(name);
}

/** The Google service a Google tool uses: its name up to the first underscore. */
export function googleServiceOf(name: string): string {
	const cut = name.indexOf('_');
	return cut < 0 ? name : name.slice(0, cut);
}

/** The catalogue tools of one model call; every bot is offered the same ones. */
export function toolsFor(_bot: Bot | null): ToolEntry[] {
	const tools: ToolEntry[] = [...memoryTools, ...windowTools, ...outputTools, ...openTools];
	if (apiConnections().length > 0) tools.push(httpRequestTool);
	if (sshConnections().length > 0) tools.push(sshRunTool);
	if (settingsState.allowControl) tools.push(computerToolset);
	if (accountState.google.connected) tools.push(...googleTools);
	return tools;
}

type LabelInput = Record<string, unknown>;

function field(input: LabelInput, key: string): string {
	const value = input[key];
	return value === undefined || value === null ? '' : String(value);
}

function count(input: LabelInput): number {
	const ids = input.ids;
	return Array.isArray(ids) ? ids.length : 0;
}

const both = (text: string): [string, string] => [text, text];

const LABELS: Record<string, (input: LabelInput) => [string, string]> = {
	search_memory: (i) => [
		`🔎 Searching memory: ${field(i, 'query')}`,
		`🔎 Leita í minni: ${field(i, 'query')}`,
	],
	timeline: (i) => [
		`🕒 Checking timeline from ${field(i, 'since')}`,
		`🕒 Skoða tímalínu frá ${field(i, 'since')}`,
	],
	get_capture: (i) => [`🖼 Viewing screen #${field(i, 'id')}`, `🖼 Skoða skjá #${field(i, 'id')}`],
	current_screen: () => ['👀 Looking at the screen', '👀 Skoða skjáinn'],
	open_url: (i) => [`🌐 Opening ${field(i, 'url')}`, `🌐 Opna ${field(i, 'url')}`],
	open_app: (i) => [`🚀 Opening ${field(i, 'name')}`, `🚀 Opna ${field(i, 'name')}`],
	copy_to_clipboard: () => ['📋 Copying to clipboard', '📋 Set á klippiborð'],
	save_note: (i) => [`📝 Saving “${field(i, 'title')}”`, `📝 Vista „${field(i, 'title')}“`],
	http_request: (i) => both(`🔌 ${field(i, 'method')} ${field(i, 'url')}`),
	list_windows: () => ['🖥 Checking open windows', '🖥 Skoða opna glugga'],
	read_window: (i) => {
		const title = field(i, 'title');
		const part = title ? ` — ${title}` : '';
		return [`📄 Reading ${field(i, 'app')}${part}`, `📄 Les ${field(i, 'app')}${part}`];
	},
	ssh_run: (i) => both(`⌨ ${field(i, 'server')}: ${firstUnits(field(i, 'command'), 120)}`),
	gmail_search: (i) => [
		`📧 Searching Gmail: ${field(i, 'query')}`,
		`📧 Leita í Gmail: ${field(i, 'query')}`,
	],
	gmail_read: () => ['📧 Reading email', '📧 Les tölvupóst'],
	gmail_send: (i) => [
		`📤 Sending email to ${field(i, 'to')}`,
		`📤 Sendi póst til ${field(i, 'to')}`,
	],
	gmail_draft: (i) => [`📝 Draft to ${field(i, 'to')}`, `📝 Drög til ${field(i, 'to')}`],
	gmail_labels: () => ['📧 Checking labels', '📧 Skoða möppur'],
	gmail_modify: (i) => {
		const n = count(i) || '';
		const action = field(i, 'action');
		const label = field(i, 'label');
		const rest = (action ? `: ${action}` : '') + (label ? ` → ${label}` : '');
		return [`📧 Organising ${n} email(s)${rest}`, `📧 Flokka ${n} pósta${rest}`];
	},
	gmail_trash: (i) => [
		`🗑 Moving ${count(i)} email(s) to Trash`,
		`🗑 Færi ${count(i)} pósta í ruslið`,
	],
	calendar_events: () => ['📅 Checking calendar', '📅 Skoða dagatal'],
	calendar_create: (i) => [
		`📅 New event: ${field(i, 'summary')}`,
		`📅 Nýr viðburður: ${field(i, 'summary')}`,
	],
	drive_search: (i) => [
		`📁 Searching Drive: ${field(i, 'query')}`,
		`📁 Leita í Drive: ${field(i, 'query')}`,
	],
	drive_read: () => ['📄 Reading a Drive file', '📄 Les skjal úr Drive'],
	docs_create: (i) => [`📄 New doc: ${field(i, 'title')}`, `📄 Nýtt skjal: ${field(i, 'title')}`],
	sheets_read: () => ['📊 Reading sheet', '📊 Les töflu'],
	sheets_append: () => ['📊 Adding rows', '📊 Bæti við línum'],
	slides_create: (i) => [
		`🖼 New presentation: ${field(i, 'title')}`,
		`🖼 Ný kynning: ${field(i, 'title')}`,
	],
	slides_read: () => ['🖼 Reading presentation', '🖼 Les kynningu'],
	contacts_search: (i) => [
		`👤 Searching contacts: ${field(i, 'query')}`,
		`👤 Leita í tengiliðum: ${field(i, 'query')}`,
	],
	tasks_list: () => ['✅ Checking tasks', '✅ Skoða verkefni'],
	tasks_add: (i) => [`✅ New task: ${field(i, 'title')}`, `✅ Nýtt verkefni: ${field(i, 'title')}`],
};

/** The info line the chat shows before a catalogue tool runs; an unknown name is its own line. */
export function toolLabel(name: string, input: unknown): string {
	const label = Object.hasOwn(LABELS, name) ? LABELS[name] : undefined;
	if (!label) return name;
	const given =
		input && typeof input === 'object' && !Array.isArray(input) ? (input as LabelInput) : {};
	const [english, icelandic] = label(given);
	return uiText(english, icelandic);
}
