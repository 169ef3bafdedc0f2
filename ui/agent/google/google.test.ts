// The Google tools against a stand-in of Google on loopback: accounts chosen, tokens cached,
// refusals, hostile input from the model, mail, and the limits.
import { afterAll, beforeAll, beforeEach, describe, expect, it } from 'vitest';
import {
	startHttpServer,
	wireShell,
	type Answer,
	type FakeHttpServer,
	type Seen,
} from '../../test/fake-world';
import { configureServerClient, resetServerClient, serverBase, shellFetch } from '../../server';
import { accountState, type GoogleAccount } from '../../stores';
import { installFakeShell } from '../../test/fake-shell';
import { runLocalTool } from '../local-tools';
import {
	clearGoogleTokens,
	configureGoogleHosts,
	executeGoogleTool,
	googleAccountsFor,
	messageBodyText,
	resetGoogleHosts,
	runGoogleTool,
} from '.';

const ALL = ['gmail', 'calendar', 'drive', 'docs', 'sheets', 'slides', 'contacts', 'tasks'];
const ANN = 'ann@x.test';
const BO = 'bo@x.test';

let server: FakeHttpServer;
/** The requests that reached the Google stand-in, the token route left out. */
let google: Seen[];
let tokenAsks: Seen[];
let tokenAnswer: (request: Seen) => Answer;
let origin: string;

beforeAll(async () => {
	server = await startHttpServer();
	origin = server.origin;
	configureGoogleHosts(origin);
});
afterAll(async () => {
	configureServerClient({ base: serverBase });
	resetGoogleHosts();
	await server.close();
});

function connect(...accounts: GoogleAccount[]): void {
	accountState.google = {
		configured: true,
		connected: accounts.length > 0,
		accounts,
		services: ALL,
	};
}

beforeEach(() => {
	const shell = installFakeShell();
	wireShell(shell).secrets.set('session', 'tok');
	resetServerClient();
	configureServerClient({ base: origin, fetch: shellFetch });
	clearGoogleTokens();
	accountState.user = { email: 'user@x.test' };
	connect({ id: 'g1', email: ANN, services: ALL });
	server.routes.clear();
	server.log.length = 0;
	google = [];
	tokenAsks = [];
	let issued = 0;
	tokenAnswer = () => ({ body: { token: `gt-${++issued}`, expiresAt: Date.now() / 1000 + 3600 } });
	server.routes.set('POST /v1/google/token', (request) => {
		tokenAsks.push(request);
		return tokenAnswer(request);
	});
});

type Route = Answer | ((request: Seen) => Answer);

/** Answers "METHOD /path" on the Google stand-in and records what it was asked. */
function route(key: string, answer: Route): void {
	server.routes.set(key, (request) => {
		google.push(request);
		return typeof answer === 'function' ? answer(request) : answer;
	});
}

const asked = () =>
	google.map((request) => ({
		request: `${request.method} ${request.path}`,
		query: [...request.query],
		...(request.json === undefined ? {} : { body: request.json }),
	}));

const G = '/gmail/v1/users/me';
const CAL = '/calendar/v3/calendars/primary/events';
const local = (y: number, m: number, d: number, h = 0, mi = 0, s = 0) =>
	new Date(y, m - 1, d, h, mi, s).toISOString();
const zone = Intl.DateTimeFormat().resolvedOptions().timeZone;
const words = (text: string) => ({
	textElements: [{ textRun: { content: text } }, { paragraphMarker: {} }],
});
const labels = {
	labels: [
		{ id: 'INBOX', name: 'INBOX', type: 'system' },
		{ id: 'L1', name: 'Work', type: 'user' },
		{ id: 'L5', name: 'Important', type: 'user' },
	],
};

interface ToolCase {
	tool: string;
	input: Record<string, unknown>;
	routes: Record<string, Route>;
	requests: { request: string; query?: [string, string][]; body?: unknown }[];
	content: string;
	isError?: boolean;
}

const cases: ToolCase[] = [
	{
		tool: 'gmail_search',
		input: { query: 'from:ann', max: 40 },
		routes: {
			[`GET ${G}/messages`]: { body: { messages: [{ id: 'm1' }] } },
			[`GET ${G}/messages/m1`]: {
				body: {
					snippet: 'Lunch on Friday?',
					payload: {
						headers: [
							{ name: 'From', value: 'Ann' },
							{ name: 'Subject', value: 'Lunch' },
							{ name: 'Date', value: 'Mon, 3 Mar' },
						],
					},
				},
			},
		},
		requests: [
			{
				request: `GET ${G}/messages`,
				query: [
					['q', 'from:ann'],
					['maxResults', '25'],
				],
			},
			{
				request: `GET ${G}/messages/m1`,
				query: [
					['format', 'metadata'],
					['metadataHeaders', 'From'],
					['metadataHeaders', 'Subject'],
					['metadataHeaders', 'Date'],
				],
			},
		],
		content: 'id m1 · Mon, 3 Mar · from Ann · Lunch\n  Lunch on Friday?',
	},
	{
		tool: 'gmail_read',
		input: { id: 'm1' },
		routes: {
			[`GET ${G}/messages/m1`]: {
				body: {
					threadId: 't1',
					payload: {
						headers: [
							{ name: 'From', value: 'Ann' },
							{ name: 'To', value: 'me' },
							{ name: 'Subject', value: 'Old' },
							{ name: 'subject', value: 'Lunch' },
						],
						parts: [
							{ mimeType: 'text/html', body: { data: 'PGI-SFRNTDwvYj4' } },
							{
								mimeType: 'multipart/alternative',
								parts: [{ mimeType: 'text/plain', body: { data: 'SMOpIHRoZXJl' } }],
							},
						],
					},
				},
			},
		},
		requests: [{ request: `GET ${G}/messages/m1`, query: [['format', 'full']] }],
		content: 'From: Ann\nTo: me\nDate: \nSubject: Lunch\nThread: t1\n\nHé there',
	},
	{
		tool: 'gmail_draft',
		input: { to: BO, subject: 'Hi', body: 'Body' },
		routes: { [`POST ${G}/drafts`]: { body: { id: 'r1' } } },
		requests: [
			{ request: `POST ${G}/drafts`, query: [], body: { message: { raw: expect.any(String) } } },
		],
		content: 'Draft saved in Gmail.',
	},
	{
		tool: 'gmail_send',
		input: { to: BO, subject: 'Hi', body: 'Body' },
		routes: { [`POST ${G}/messages/send`]: { body: { id: 's1' } } },
		requests: [
			{ request: `POST ${G}/messages/send`, query: [], body: { raw: expect.any(String) } },
		],
		content: `Sent to ${BO}.`,
	},
	{
		tool: 'gmail_labels',
		input: {},
		routes: { [`GET ${G}/labels`]: { body: labels } },
		requests: [{ request: `GET ${G}/labels`, query: [] }],
		content: 'INBOX (id INBOX, system)\nWork (id L1)\nImportant (id L5)',
	},
	{
		// Labels by id or name first, the aliases after; a label to move to is made when missing.
		tool: 'gmail_modify',
		input: {
			ids: ['m1', 'm2'],
			action: 'move',
			label: ' Receipts ',
			add: ['work', 'L5'],
			remove: ['starred', 'important'],
		},
		routes: {
			[`GET ${G}/labels`]: { body: labels },
			[`POST ${G}/labels`]: { body: { id: 'L9', name: 'Receipts' } },
			[`POST ${G}/messages/batchModify`]: { status: 204, raw: '' },
		},
		requests: [
			{ request: `GET ${G}/labels`, query: [] },
			{
				request: `POST ${G}/labels`,
				query: [],
				body: { name: 'Receipts', labelListVisibility: 'labelShow', messageListVisibility: 'show' },
			},
			{
				request: `POST ${G}/messages/batchModify`,
				query: [],
				body: {
					ids: ['m1', 'm2'],
					addLabelIds: ['L9', 'L1', 'L5'],
					removeLabelIds: ['INBOX', 'STARRED', 'L5'],
				},
			},
		],
		content:
			'Updated 2 email(s). Added: Receipts, Work, Important. Removed: INBOX, STARRED, Important.',
	},
	{
		tool: 'gmail_trash',
		input: { ids: 'm1' },
		routes: { [`POST ${G}/messages/m1/trash`]: { body: {} } },
		requests: [{ request: `POST ${G}/messages/m1/trash`, query: [] }],
		content: 'Moved 1 email(s) to Trash. They can be restored from Trash for 30 days.',
	},
	{
		tool: 'calendar_events',
		input: { from: '2025-03-01', to: '2025-03-02', query: 'lunch' },
		routes: {
			[`GET ${CAL}`]: {
				body: {
					items: [
						{
							start: { dateTime: '2025-03-01T12:00:00Z' },
							end: { dateTime: '2025-03-01T13:00:00Z' },
							summary: 'Lunch',
							location: 'Café',
						},
						{ start: { date: '2025-03-02' }, end: { date: '2025-03-03' } },
					],
				},
			},
		},
		requests: [
			{
				request: `GET ${CAL}`,
				query: [
					['timeMin', local(2025, 3, 1)],
					['singleEvents', 'true'],
					['orderBy', 'startTime'],
					['maxResults', '50'],
					['timeMax', local(2025, 3, 2, 23, 59, 59)],
					['q', 'lunch'],
				],
			},
		],
		content:
			'2025-03-01T12:00:00Z – 2025-03-01T13:00:00Z · Lunch · Café\n2025-03-02 – 2025-03-03 · (untitled)',
	},
	{
		tool: 'calendar_create',
		input: {
			summary: 'Dentist',
			start: '2025-03-04 09:00',
			end: '2025-03-04T10:00',
			location: 'Town',
			attendees: ['bo@x.test'],
		},
		routes: { [`POST ${CAL}`]: { body: { htmlLink: 'https://cal.test/e1' } } },
		requests: [
			{
				request: `POST ${CAL}`,
				query: [],
				body: {
					summary: 'Dentist',
					start: { dateTime: local(2025, 3, 4, 9), timeZone: zone },
					end: { dateTime: local(2025, 3, 4, 10), timeZone: zone },
					location: 'Town',
					attendees: [{ email: 'bo@x.test' }],
				},
			},
		],
		content: 'Event “Dentist” added. https://cal.test/e1',
	},
	{
		tool: 'calendar_create',
		input: { summary: 'Trip', start: '2025-03-05', end: '2025-03-07', description: 'Away' },
		routes: { [`POST ${CAL}`]: { body: {} } },
		requests: [
			{
				request: `POST ${CAL}`,
				query: [],
				body: {
					summary: 'Trip',
					start: { date: '2025-03-05' },
					end: { date: '2025-03-07' },
					description: 'Away',
				},
			},
		],
		content: 'Event “Trip” added. ',
	},
	{
		tool: 'drive_search',
		input: { query: "it's a\\b" },
		routes: {
			'GET /drive/v3/files': {
				body: {
					files: [
						{
							id: 'f1',
							name: 'Plan',
							mimeType: 'application/vnd.google-apps.document',
							modifiedTime: '2025-03-01T10:00:00Z',
						},
						{ id: 'f2', name: 'a.pdf', mimeType: 'application/pdf', modifiedTime: '2025' },
					],
				},
			},
		},
		requests: [
			{
				request: 'GET /drive/v3/files',
				query: [
					[
						'q',
						"(name contains 'it\\'s a\\\\b' or fullText contains 'it\\'s a\\\\b') and trashed = false",
					],
					['pageSize', '10'],
					['fields', 'files(id,name,mimeType,modifiedTime)'],
					['orderBy', 'modifiedTime desc'],
				],
			},
		],
		content:
			'id f1 · Plan · document · modified 2025-03-01T10:00:00Z\nid f2 · a.pdf · application/pdf · modified 2025',
	},
	{
		tool: 'drive_read',
		input: { id: 'f1' },
		routes: {
			'GET /drive/v3/files/f1': {
				body: { name: 'Budget', mimeType: 'application/vnd.google-apps.spreadsheet' },
			},
			'GET /drive/v3/files/f1/export': { raw: 'a,b\n1,2', type: 'text/csv' },
		},
		requests: [
			{ request: 'GET /drive/v3/files/f1', query: [['fields', 'name,mimeType']] },
			{ request: 'GET /drive/v3/files/f1/export', query: [['mimeType', 'text/csv']] },
		],
		content: 'Budget\n\na,b\n1,2',
	},
	{
		tool: 'drive_read',
		input: { id: 'f3' },
		routes: {
			'GET /drive/v3/files/f3': ({ query }) =>
				query.get('alt') === 'media'
					? { bytes: new Uint8Array([0x89, 0x50]), type: 'image/png' }
					: { body: { name: 'pic.png', mimeType: 'image/png' } },
		},
		requests: [
			{ request: 'GET /drive/v3/files/f3', query: [['fields', 'name,mimeType']] },
			{ request: 'GET /drive/v3/files/f3', query: [['alt', 'media']] },
		],
		content: "“pic.png” is image/png and can't be read as text.",
		isError: true,
	},
	{
		tool: 'docs_create',
		input: { title: 'Notes', text: 'Hello' },
		routes: {
			'POST /v1/documents': { body: { documentId: 'd1' } },
			'POST /v1/documents/d1:batchUpdate': { body: {} },
		},
		requests: [
			{ request: 'POST /v1/documents', query: [], body: { title: 'Notes' } },
			{
				request: 'POST /v1/documents/d1:batchUpdate',
				query: [],
				body: { requests: [{ insertText: { location: { index: 1 }, text: 'Hello' } }] },
			},
		],
		content: '“Notes” is ready: ORIGIN/document/d/d1/edit',
	},
	{
		tool: 'sheets_read',
		input: { id: 's1', range: 'Sheet 1!A1:B2' },
		routes: {
			'GET /v4/spreadsheets/s1/values/Sheet%201!A1%3AB2': { body: { values: [['a', 'b'], ['c']] } },
		},
		requests: [{ request: 'GET /v4/spreadsheets/s1/values/Sheet%201!A1%3AB2', query: [] }],
		content: 'a\tb\nc',
	},
	{
		tool: 'sheets_append',
		input: { id: 's1', range: 'Sheet1!A:B', rows: [['x', 'y'], ['z']] },
		routes: { 'POST /v4/spreadsheets/s1/values/Sheet1!A%3AB:append': { body: {} } },
		requests: [
			{
				request: 'POST /v4/spreadsheets/s1/values/Sheet1!A%3AB:append',
				query: [['valueInputOption', 'USER_ENTERED']],
				body: { values: [['x', 'y'], ['z']] },
			},
		],
		content: 'Added 2 rows.',
	},
	{
		tool: 'slides_create',
		input: { title: 'Q1', slides: [{ title: 'Plan', body: '• a\n• b' }, { title: ' ' }] },
		routes: {
			'POST /v1/presentations': {
				body: {
					presentationId: 'p1',
					slides: [
						{
							pageElements: [
								{ objectId: 'e0', shape: { placeholder: { type: 'SUBTITLE' } } },
								{ objectId: 'e1', shape: { placeholder: { type: 'CENTERED_TITLE' } } },
							],
						},
					],
				},
			},
			'POST /v1/presentations/p1:batchUpdate': { body: {} },
		},
		requests: [
			{ request: 'POST /v1/presentations', query: [], body: { title: 'Q1' } },
			{
				request: 'POST /v1/presentations/p1:batchUpdate',
				query: [],
				body: {
					requests: [
						{ insertText: { objectId: 'e1', text: 'Q1' } },
						{
							createSlide: {
								objectId: 'tolvy_0',
								slideLayoutReference: { predefinedLayout: 'TITLE_AND_BODY' },
								placeholderIdMappings: [
									{ layoutPlaceholder: { type: 'TITLE' }, objectId: 'tolvy_0_t' },
									{ layoutPlaceholder: { type: 'BODY' }, objectId: 'tolvy_0_b' },
								],
							},
						},
						{ insertText: { objectId: 'tolvy_0_t', text: 'Plan' } },
						{ insertText: { objectId: 'tolvy_0_b', text: '• a\n• b' } },
						{
							createSlide: {
								objectId: 'tolvy_1',
								slideLayoutReference: { predefinedLayout: 'TITLE_AND_BODY' },
								placeholderIdMappings: [
									{ layoutPlaceholder: { type: 'TITLE' }, objectId: 'tolvy_1_t' },
									{ layoutPlaceholder: { type: 'BODY' }, objectId: 'tolvy_1_b' },
								],
							},
						},
					],
				},
			},
		],
		content: '“Q1” is ready (3 slides): ORIGIN/presentation/d/p1/edit',
	},
	{
		// A whole link names the presentation; texts come from shapes, table cells and groups.
		tool: 'slides_read',
		input: { id: 'https://docs.google.com/presentation/d/p_1-x/edit#slide=id.p' },
		routes: {
			'GET /v1/presentations/p_1-x': {
				body: {
					title: 'Deck',
					slides: [
						{
							pageElements: [
								{ shape: { text: words(' Hello ') } },
								{
									table: {
										tableRows: [
											{ tableCells: [{ text: words('c1 ') }, {}, { text: words('c3') }] },
										],
									},
								},
								{ elementGroup: { children: [{ shape: { text: words('inner') } }] } },
								{ image: {} },
							],
						},
						{},
					],
				},
			},
		},
		requests: [{ request: 'GET /v1/presentations/p_1-x', query: [] }],
		content: 'Deck\n\n— Slide 1 —\nHello\nc1\nc3\ninner\n\n— Slide 2 —\n',
	},
	{
		// The first, empty search only warms the API up: its failure is ignored.
		tool: 'contacts_search',
		input: { query: 'ann' },
		routes: {
			'GET /v1/people:searchContacts': ({ query }) =>
				query.get('query') === ''
					? { status: 503, body: { error: 'warming' } }
					: {
							body: {
								results: [
									{
										person: {
											names: [{ displayName: 'Ann Lee' }],
											emailAddresses: [{ value: 'ann@x.test' }, { value: 'a2@x.test' }],
											phoneNumbers: [{ value: '555 1234' }],
										},
									},
									{ person: {} },
								],
							},
						},
		},
		requests: [
			{
				request: 'GET /v1/people:searchContacts',
				query: [
					['query', ''],
					['readMask', 'names'],
				],
			},
			{
				request: 'GET /v1/people:searchContacts',
				query: [
					['query', 'ann'],
					['readMask', 'names,emailAddresses,phoneNumbers'],
					['pageSize', '10'],
				],
			},
		],
		content: 'Ann Lee · ann@x.test, a2@x.test · 555 1234\n ·  · ',
	},
	{
		tool: 'tasks_list',
		input: {},
		routes: {
			'GET /tasks/v1/lists/@default/tasks': {
				body: {
					items: [{ title: 'Pay rent', due: '2025-03-09T00:00:00.000Z' }, { title: 'Call' }],
				},
			},
		},
		requests: [
			{
				request: 'GET /tasks/v1/lists/@default/tasks',
				query: [
					['showCompleted', 'false'],
					['maxResults', '50'],
				],
			},
		],
		content: '• Pay rent (due 2025-03-09)\n• Call',
	},
	{
		tool: 'tasks_add',
		input: { title: 'Pay', notes: 'rent', due: '2025-03-09' },
		routes: { 'POST /tasks/v1/lists/@default/tasks': { body: {} } },
		requests: [
			{
				request: 'POST /tasks/v1/lists/@default/tasks',
				query: [],
				body: { title: 'Pay', notes: 'rent', due: '2025-03-09T00:00:00.000Z' },
			},
		],
		content: 'Task “Pay” added.',
	},
	{
		tool: 'tasks_add',
		input: { title: 'Call', due: '2025-03-09 10:00' },
		routes: { 'POST /tasks/v1/lists/@default/tasks': { body: {} } },
		requests: [
			{ request: 'POST /tasks/v1/lists/@default/tasks', query: [], body: { title: 'Call' } },
		],
		content: 'Task “Call” added.',
	},
];

describe('the tools against a stand-in of Google', () => {
	it.each(cases)('$tool $input', async ({ tool, input, routes, requests, content, isError }) => {
		for (const [key, answer] of Object.entries(routes)) route(key, answer);
		const outcome = await runGoogleTool(tool, input);
		expect(asked()).toEqual(requests.map((request) => ({ query: [], ...request })));
		expect(outcome).toEqual({
			content: `${content.replaceAll('ORIGIN', origin)}\n(account: ${ANN})`,
			isError: Boolean(isError),
		});
		expect(google.every((request) => request.headers.authorization === 'Bearer gt-1')).toBe(true);
	});

	it('answers an unknown name of a known service as an error', async () => {
		expect(await executeGoogleTool('gmail_unknown', {}, async () => ({}))).toEqual({
			content: 'Unknown Google tool.',
			isError: true,
		});
	});
});

describe('choosing the accounts', () => {
	const accounts: GoogleAccount[] = [
		{ id: 'g1', email: 'Ann@x.test', services: ['gmail', 'calendar'] },
		{ id: 'g2', email: BO, services: ['gmail', 'drive'] },
	];

	it.each([
		['gmail_search', '', ['Ann@x.test', BO]],
		['gmail_send', '', ['Ann@x.test']],
		['drive_read', '', [BO]],
		['drive_search', '', [BO]],
		['gmail_read', 'ann@X.TEST', ['Ann@x.test']],
		['gmail_search', 'BO@x.test', [BO]],
	])('%s with account "%s" runs on %j', (tool, account, expected) => {
		connect(...accounts);
		expect(googleAccountsFor(tool, account)).toEqual(expected);
	});

	it.each([
		[
			'gmail_read',
			'cy@x.test',
			'No connected Google account cy@x.test. Connected: Ann@x.test, bo@x.test',
		],
		[
			'drive_read',
			'ann@x.test',
			"ann@x.test hasn't granted drive. The user can add it in Settings → Connections.",
		],
		[
			'tasks_list',
			'',
			'No connected Google account has tasks enabled. The user can add it in Settings → Connections.',
		],
	])('%s with account "%s" is refused', async (tool, account, text) => {
		connect(...accounts);
		expect(() => googleAccountsFor(tool, account)).toThrow(text);
		// Before any request, and reported by the local tools as an error of its own.
		expect(await runLocalTool(tool, { account }, null)).toEqual({
			content: `Error: ${text}`,
			isError: true,
		});
		expect(tokenAsks).toEqual([]);
	});
});

describe('several accounts', () => {
	const search = () =>
		route(`GET ${G}/messages`, ({ headers }) => ({
			body: headers.authorization === 'Bearer gt-1' ? {} : { messages: [] },
		}));

	it('gives each account its part, and an error only when every account failed', async () => {
		connect({ id: 'g1', email: ANN, services: ALL }, { id: 'g2', email: BO, services: ['gmail'] });
		search();
		expect(await runGoogleTool('gmail_search', { query: 'x' })).toEqual({
			content: `── ${ANN} ──\nNo email found.\n\n── ${BO} ──\nNo email found.`,
			isError: false,
		});
		expect(tokenAsks.map((request) => request.json)).toEqual([{ account: ANN }, { account: BO }]);

		clearGoogleTokens();
		tokenAnswer = ({ json }) =>
			(json as { account: string }).account === BO
				? { status: 403, body: { error: 'Google access was withdrawn.' } }
				: { body: { token: 'gt-1', expiresAt: Date.now() / 1000 + 3600 } };
		expect(await runGoogleTool('gmail_search', { query: 'x' })).toEqual({
			content: `── ${ANN} ──\nNo email found.\n\n── ${BO} ──\nError: Google access was withdrawn.`,
			isError: false,
		});
		tokenAnswer = () => ({ status: 500, body: { error: 'Down.' } });
		clearGoogleTokens();
		expect((await runGoogleTool('gmail_search', { query: 'x' })).isError).toBe(true);
	});

	it("asks for the older server's one account without naming it", async () => {
		connect({ id: 0, email: 'Google', services: ALL });
		route('GET /tasks/v1/lists/@default/tasks', { body: {} });
		expect(await runGoogleTool('tasks_list', {})).toEqual({
			content: 'No open tasks.\n(account: Google)',
			isError: false,
		});
		expect(tokenAsks.map((request) => request.json)).toEqual([{}]);
	});
});

describe('the token cache', () => {
	it.each([
		['an hour ahead', 3600, 1],
		['under a minute ahead', 59, 2],
		['not given', undefined, 2],
	])('with the expiry %s, two calls ask the server as often as needed', async (_, ahead, asks) => {
		tokenAnswer = () => ({
			body: {
				token: 'gt-1',
				...(ahead === undefined ? {} : { expiresAt: Date.now() / 1000 + ahead }),
			},
		});
		route(`GET ${G}/labels`, { body: {} });
		await runGoogleTool('gmail_labels', {});
		await runGoogleTool('gmail_labels', {});
		expect(tokenAsks).toHaveLength(asks);
	});

	it('drops a token Google refuses, and the next call gets a new one', async () => {
		route(`GET ${G}/labels`, ({ headers }) =>
			headers.authorization === 'Bearer gt-1'
				? { status: 401, body: { error: { message: 'Invalid Credentials' } } }
				: { body: { labels: [{ id: 'L1', name: 'Work' }] } },
		);
		expect(await runGoogleTool('gmail_labels', {})).toEqual({
			content: `── ${ANN} ──\nError: Google (401): {"error":{"message":"Invalid Credentials"}}`,
			isError: true,
		});
		expect(await runGoogleTool('gmail_labels', {})).toEqual({
			content: `Work (id L1)\n(account: ${ANN})`,
			isError: false,
		});
		expect(tokenAsks).toHaveLength(2);
	});

	it('keeps no token of one user for the next', async () => {
		connect({ id: 0, email: 'Google', services: ALL });
		route(`GET ${G}/labels`, { body: {} });
		await runGoogleTool('gmail_labels', {});
		accountState.user = { email: 'other@x.test' };
		await runGoogleTool('gmail_labels', {});
		expect(tokenAsks).toHaveLength(2);
	});
});

describe('what Google refuses', () => {
	it.each([
		[403, 'Request had insufficient authentication scopes.'],
		[404, 'Requested entity was not found.'],
		[429, 'Quota exceeded. '.repeat(30)],
	])('a %i becomes the error text of that account', async (status, text) => {
		route(`GET ${G}/messages/m1`, { status, raw: text, type: 'text/plain' });
		expect(await runGoogleTool('gmail_read', { id: 'm1' })).toEqual({
			content: `── ${ANN} ──\nError: Google (${status}): ${text.slice(0, 300)}`,
			isError: true,
		});
	});

	it.each([
		[{ ids: [] }, 'No message ids.'],
		[{ ids: ['m1'], action: 'move' }, 'action=move needs label.'],
		[{ ids: ['m1'], action: 'sort' }, 'Nothing to change: give an action, add or remove.'],
		[{ ids: ['m1'], remove: ['Zed'] }, 'Error: No label named “Zed”.'],
	])('gmail_modify %j is refused', async (input, text) => {
		route(`GET ${G}/labels`, { body: labels });
		const outcome = await runGoogleTool('gmail_modify', input);
		expect(outcome.isError).toBe(true);
		expect(outcome.content).toContain(text);
		expect(google.map((request) => request.method)).not.toContain('POST');
	});
});

describe('hostile input from the model', () => {
	it.each([
		{ to: 'bo@x.test\r\nBcc: spy@evil.test', subject: 'Hi' },
		{ to: 'bo@x.test', cc: 'cy@x.test\nBcc: spy@evil.test', subject: 'Hi' },
		{ to: 'bo@x.test', subject: 'Hi\rBcc: spy@evil.test' },
		{ to: 'bo@x.test', subject: 'Hi', reply_to_id: 'm1' },
	])('refuses a header line break before any request: %j', async (fields) => {
		route(`GET ${G}/messages/m1`, {
			body: {
				threadId: 't1',
				payload: { headers: [{ name: 'Message-ID', value: '<a@x>\r\nBcc: s@e' }] },
			},
		});
		route(`POST ${G}/messages/send`, { body: {} });
		const outcome = await runGoogleTool('gmail_send', { body: 'b', ...fields });
		expect(outcome.isError).toBe(true);
		expect(outcome.content).toMatch(
			/Error: The (To|Cc|Subject|header) of an email can't contain a line break\./,
		);
		expect(google.filter((request) => request.method === 'POST')).toEqual([]);
	});

	it.each([
		[
			'gmail_read',
			{ id: '../../drive/v3/files?q=x' },
			`GET ${G}/messages/..%2F..%2Fdrive%2Fv3%2Ffiles%3Fq%3Dx`,
		],
		['gmail_trash', { ids: ['a/b#c'] }, `POST ${G}/messages/a%2Fb%23c/trash`],
		['drive_read', { id: 'f1/export' }, 'GET /drive/v3/files/f1%2Fexport'],
		[
			'sheets_read',
			{ id: 's1/values/A1?x', range: 'A1' },
			'GET /v4/spreadsheets/s1%2Fvalues%2FA1%3Fx/values/A1',
		],
		['slides_read', { id: 'p1:batchUpdate' }, 'GET /v1/presentations/p1%3AbatchUpdate'],
	])('%s keeps the id %j inside one path segment', async (tool, input, request) => {
		await runGoogleTool(tool, input);
		expect(server.log.filter((key) => !key.endsWith('/v1/google/token'))[0]).toBe(request);
	});

	it.each(['..', '.'])('refuses the id "%s", which would climb the path', async (id) => {
		const outcome = await runGoogleTool('gmail_read', { id });
		expect(outcome).toEqual({
			content: `── ${ANN} ──\nError: “${id}” isn't a valid id.`,
			isError: true,
		});
		expect(google).toEqual([]);
	});
});

const decoded = (raw: string) => Buffer.from(raw, 'base64url').toString('utf8');

describe('mail', () => {
	it('sends a reply as a plain UTF-8 message in its thread', async () => {
		route(`GET ${G}/messages/m1`, {
			body: {
				threadId: 't1',
				payload: { headers: [{ name: 'Message-Id', value: '<m1@x.test>' }] },
			},
		});
		route(`POST ${G}/messages/send`, { body: {} });
		await runGoogleTool('gmail_send', {
			to: 'Bó <bo@x.test>',
			cc: 'cy@x.test',
			subject: 'Já, takk',
			body: 'Line one\nLine two',
			reply_to_id: 'm1',
		});
		expect([...google[0]!.query]).toEqual([
			['format', 'metadata'],
			['metadataHeaders', 'Message-ID'],
		]);
		const sent = google[1]!.json as { raw: string; threadId: string };
		expect(sent.threadId).toBe('t1');
		expect(sent.raw).toMatch(/^[A-Za-z0-9_-]+$/);
		expect(decoded(sent.raw)).toBe(
			[
				'To: Bó <bo@x.test>',
				'Cc: cy@x.test',
				`Subject: =?UTF-8?B?${Buffer.from('Já, takk').toString('base64')}?=`,
				'MIME-Version: 1.0',
				'Content-Type: text/plain; charset=UTF-8',
				'Content-Transfer-Encoding: 8bit',
				'In-Reply-To: <m1@x.test>',
				'References: <m1@x.test>',
				'',
				'Line one\nLine two',
			].join('\r\n'),
		);
	});

	it('folds a long subject into encoded words of whole characters', async () => {
		route(`POST ${G}/drafts`, { body: {} });
		const subject = 'Fundargerð ársins 🎉 '.repeat(8);
		await runGoogleTool('gmail_draft', { to: BO, subject, body: '' });
		const text = decoded((google[0]!.json as { message: { raw: string } }).message.raw);
		const header = /^Subject: ([\s\S]*?)\r\nMIME/m.exec(text)![1]!;
		const words = header.split('\r\n ');
		expect(words.length).toBeGreaterThan(1);
		for (const word of words) expect(word.length).toBeLessThanOrEqual(75);
		const back = words
			.map((word) => Buffer.from(/^=\?UTF-8\?B\?(.*)\?=$/.exec(word)![1]!, 'base64'))
			.map((bytes) => bytes.toString('utf8'))
			.join('');
		expect(back).toBe(subject);
	});

	const b64 = (text: string) => Buffer.from(text).toString('base64url');
	it.each([
		[
			'an HTML body, cleaned',
			{
				mimeType: 'multipart/mixed',
				parts: [
					{ mimeType: 'text/plain', body: {} },
					{
						mimeType: 'text/html',
						body: {
							data: b64(
								'<style>p{x}</style><p>Hi&nbsp;there</p>one<br>two<BR><br />three</div><i>end</i>',
							),
						},
					},
				],
			},
			'Hi there\none\ntwo\nthree\nend',
		],
		['a body with no text', { mimeType: 'image/png', body: { data: 'AA' } }, ''],
	])('reads %s', (_, payload, text) => {
		expect(messageBodyText(payload)).toBe(text);
	});
});

describe('limits and odd cases', () => {
	it('trashes the first 100 of 150 emails', async () => {
		const ids = Array.from({ length: 150 }, (_, k) => `m${k}`);
		for (const id of ids.slice(0, 101)) route(`POST ${G}/messages/${id}/trash`, { body: {} });
		const outcome = await runGoogleTool('gmail_trash', { ids });
		expect(google).toHaveLength(100);
		expect(outcome.content).toMatch(/^Moved 100 email\(s\) to Trash\./);
	});

	it('makes 60 of 61 slides and counts 61', async () => {
		route('POST /v1/presentations', { body: { presentationId: 'p1', slides: [] } });
		route('POST /v1/presentations/p1:batchUpdate', { body: {} });
		const slides = Array.from({ length: 61 }, (_, k) => ({ title: `S${k}` }));
		const outcome = await runGoogleTool('slides_create', { title: 'Deck', slides });
		const requests = (google[1]!.json as { requests: Record<string, unknown>[] }).requests;
		expect(requests.filter((request) => 'createSlide' in request)).toHaveLength(60);
		expect(outcome.content).toMatch(/^“Deck” is ready \(61 slides\)/);
	});

	it('asks for the events going on at an instant when "from" has a time and there is no "to"', async () => {
		route(`GET ${CAL}`, { body: {} });
		await runGoogleTool('calendar_events', { from: '2025-03-01 14:30' });
		const query = google[0]!.query;
		expect(query.get('timeMax')).toBe(local(2025, 3, 1, 14, 30));
		expect(query.get('timeMin')).toBe(query.get('timeMax'));
	});

	it('hands a PDF to the model as a document, the account line after it', async () => {
		const pdf = new Uint8Array(2_000_000).map((_, k) => k % 251);
		route('GET /drive/v3/files/f9', ({ query }) =>
			query.get('alt') === 'media'
				? { bytes: pdf, type: 'application/pdf' }
				: { body: { name: 'Contract.pdf', mimeType: 'application/pdf' } },
		);
		expect(await runGoogleTool('drive_read', { id: 'f9' })).toEqual({
			content: [
				{ type: 'text', text: 'Contract.pdf' },
				{
					type: 'document',
					source: {
						type: 'base64',
						media_type: 'application/pdf',
						data: Buffer.from(pdf).toString('base64'),
					},
				},
				{ type: 'text', text: `(account: ${ANN})` },
			],
			isError: false,
		});
	});
});
