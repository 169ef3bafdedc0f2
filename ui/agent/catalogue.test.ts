// The tool catalogue: which tools a call offers, their definitions, and the helpers around them.
import { afterEach, describe, expect, it } from 'vitest';
import { setLanguage } from '../bridge';
import { connectionsState, type CustomConnection } from '../connections';
import { accountState, settingsState } from '../stores';
import { computerToolset, toolLabel, toolsFor, type ToolDefinition } from './catalogue';
import { cutText, firstUnits, formatStamp, parseToolTime, toIsoTime } from './text';

// Every catalogue tool as the model must see it: its inputs in their order ("name:type"; "[]" an
// array, "[[]]" an array of arrays, "[{}]" an array of objects) and its required inputs.
const ACCOUNT = 'account:string';
const TABLE: [name: string, inputs: string[], required: string[]][] = [
	[
		'search_memory',
		['query:string', 'since:string', 'until:string', 'app:string', 'limit:integer'],
		['query'],
	],
	['timeline', ['since:string', 'until:string'], ['since']],
	['get_capture', ['id:integer'], ['id']],
	['current_screen', [], []],
	['list_windows', [], []],
	['read_window', ['app:string', 'title:string'], ['app']],
	['copy_to_clipboard', ['text:string'], ['text']],
	['save_note', ['title:string', 'text:string'], ['title', 'text']],
	['open_url', ['url:string'], ['url']],
	['open_app', ['name:string'], ['name']],
	[
		'http_request',
		['method:string', 'url:string', 'body:string', 'content_type:string'],
		['method', 'url'],
	],
	['ssh_run', ['server:string', 'command:string', 'timeout:integer'], ['server', 'command']],
	['gmail_search', ['query:string', 'max:integer', ACCOUNT], ['query']],
	['gmail_read', ['id:string', ACCOUNT], ['id']],
	[
		'gmail_send',
		['to:string', 'subject:string', 'body:string', 'cc:string', 'reply_to_id:string', ACCOUNT],
		['to', 'subject', 'body'],
	],
	['gmail_labels', [ACCOUNT], []],
	[
		'gmail_modify',
		['ids:[]', 'action:string', 'label:string', 'add:[]', 'remove:[]', ACCOUNT],
		['ids'],
	],
	['gmail_trash', ['ids:[]', ACCOUNT], ['ids']],
	[
		'gmail_draft',
		['to:string', 'subject:string', 'body:string', ACCOUNT],
		['to', 'subject', 'body'],
	],
	['calendar_events', ['from:string', 'to:string', 'query:string', ACCOUNT], ['from']],
	[
		'calendar_create',
		[
			'summary:string',
			'start:string',
			'end:string',
			'description:string',
			'location:string',
			'attendees:[]',
			ACCOUNT,
		],
		['summary', 'start', 'end'],
	],
	['drive_search', ['query:string', 'max:integer', ACCOUNT], ['query']],
	['drive_read', ['id:string', ACCOUNT], ['id']],
	['docs_create', ['title:string', 'text:string', ACCOUNT], ['title', 'text']],
	['sheets_read', ['id:string', 'range:string', ACCOUNT], ['id', 'range']],
	['sheets_append', ['id:string', 'range:string', 'rows:[[]]', ACCOUNT], ['id', 'range', 'rows']],
	['slides_create', ['title:string', 'slides:[{}]', ACCOUNT], ['title', 'slides']],
	['slides_read', ['id:string', ACCOUNT], ['id']],
	['contacts_search', ['query:string', ACCOUNT], ['query']],
	['tasks_list', [ACCOUNT], []],
	['tasks_add', ['title:string', 'notes:string', 'due:string', ACCOUNT], ['title']],
];

function shape(schema: { type: string; items?: { type: string } }): string {
	if (schema.type !== 'array') return schema.type;
	const items = schema.items!;
	if (items.type === 'array') return '[[]]';
	return items.type === 'object' ? '[{}]' : '[]';
}

function connection(kind: 'api' | 'ssh', name: string): CustomConnection {
	return { id: name, name, kind, url: `https://${name}.example`, headerName: '' };
}

afterEach(() => {
	connectionsState.custom = [];
	accountState.google = { ...accountState.google, connected: false };
	settingsState.allowControl = true;
	setLanguage('en');
});

describe('tool catalogue', () => {
	it('offers the ten always-offered tools and adds the others only with their conditions', () => {
		settingsState.allowControl = false;
		const bare = toolsFor(null) as ToolDefinition[];
		expect(bare.map((tool) => tool.name)).toEqual(TABLE.slice(0, 10).map(([name]) => name));

		connectionsState.custom = [connection('api', 'crm'), connection('ssh', 'box')];
		settingsState.allowControl = true;
		accountState.google = { ...accountState.google, connected: true };
		const full = toolsFor(null);
		expect(full).toHaveLength(32);
		expect(full[12]).toEqual(computerToolset);
		const names = full.map((tool) => ('name' in tool ? tool.name : tool.type));
		expect(names).toEqual([
			...TABLE.slice(0, 12).map(([name]) => name),
			'computer_toolset_20260801',
			...TABLE.slice(12).map(([name]) => name),
		]);
	});

	it('defines every tool with its inputs in order and its required inputs', () => {
		connectionsState.custom = [connection('api', 'crm'), connection('ssh', 'box')];
		accountState.google = { ...accountState.google, connected: true };
		const tools = toolsFor(null).filter((tool): tool is ToolDefinition => 'name' in tool);
		const seen = tools.map((tool) => [
			tool.name,
			Object.entries(tool.input_schema.properties).map(
				([key, schema]) => `${key}:${shape(schema)}`,
			),
			tool.input_schema.required,
		]);
		expect(seen).toEqual(TABLE);
		for (const tool of tools) {
			expect(Object.keys(tool)).toEqual(['name', 'description', 'input_schema']);
			expect(Object.keys(tool.input_schema)).toEqual(['type', 'properties', 'required']);
			expect(tool.description).not.toBe('');
		}
		const slides = tools.find((tool) => tool.name === 'slides_create')!.input_schema.properties
			.slides as unknown as { items: Record<string, unknown> };
		expect(slides.items.required).toEqual(['title']);
		expect(Object.keys(slides.items.properties as object)).toEqual(['title', 'body']);
	});

	it.each([
		['gmail_modify', {}, '📧 Organising  email(s)'],
		[
			'gmail_modify',
			{ ids: ['a', 'b'], action: 'move', label: 'Bills' },
			'📧 Organising 2 email(s): move → Bills',
		],
		['gmail_trash', {}, '🗑 Moving 0 email(s) to Trash'],
		['read_window', { app: 'Mail', title: 'Inbox' }, '📄 Reading Mail — Inbox'],
		['read_window', { app: 'Mail', title: '' }, '📄 Reading Mail'],
		[
			'ssh_run',
			{ server: 'box', command: `${'x'.repeat(119)}😀tail` },
			`⌨ box: ${'x'.repeat(119)}`,
		],
		['save_note', { title: 'Plan' }, '📝 Saving “Plan”'],
		['search_memory', null, '🔎 Searching memory: '],
		['no_such_tool', {}, 'no_such_tool'],
	])('labels %s %j', (name, input, line) => {
		expect(toolLabel(name, input)).toBe(line);
	});

	it('labels in Icelandic when the page is', () => {
		setLanguage('is');
		expect(toolLabel('save_note', { title: 'Plan' })).toBe('📝 Vista „Plan“');
		expect(toolLabel('http_request', { method: 'GET', url: 'u' })).toBe('🔌 GET u');
	});
});

describe('tool helpers', () => {
	const local = (...parts: number[]) =>
		new Date(
			parts[0]!,
			parts[1]! - 1,
			parts[2]!,
			parts[3] ?? 0,
			parts[4] ?? 0,
			parts[5] ?? 0,
		).getTime() / 1000;

	it.each([
		['2025-03-01', false, local(2025, 3, 1)],
		['2025-03-01', true, local(2025, 3, 1, 23, 59, 59)],
		[' 2025-03-01 14:30 ', true, local(2025, 3, 1, 14, 30)],
		['2025-03-01T14:30:15.250', false, local(2025, 3, 1, 14, 30, 15) + 0.25],
		['2025-03-01T14:30Z', false, Date.UTC(2025, 2, 1, 14, 30) / 1000],
		['2025-03-01T14:30+02:00', false, Date.UTC(2025, 2, 1, 12, 30) / 1000],
		['', false, null],
		['   ', false, null],
		['2025-3-1', false, null],
		['2025-02-30', false, null],
		['yesterday', false, null],
		['2025-03-01 25:00', false, null],
		[1740787200, false, null],
	])('parseToolTime(%j, %s)', (text, endOfDay, seconds) => {
		expect(parseToolTime(text, endOfDay)).toBe(seconds);
	});

	it('writes times in ISO form in UTC, or gives an unreadable text back', () => {
		expect(toIsoTime('2025-03-01T13:30Z')).toBe('2025-03-01T13:30:00.000Z');
		expect(toIsoTime('next week')).toBe('next week');
		expect(formatStamp(local(2025, 3, 1, 9, 5))).toBe('2025-03-01 09:05');
	});

	it('cuts long texts at the limit and never through a surrogate pair', () => {
		const exact = 'a'.repeat(15_000);
		expect(cutText(exact)).toBe(exact);
		expect(cutText(`${exact}b`)).toBe(`${exact}\n…(truncated)`);
		const emoji = `${'a'.repeat(9)}😀`;
		expect(cutText(emoji, 10)).toBe(`${'a'.repeat(9)}\n…(truncated)`);
		expect(firstUnits(emoji, 11)).toBe(emoji);
		expect(JSON.parse(JSON.stringify(firstUnits(emoji, 10)))).toBe('a'.repeat(9));
	});
});
