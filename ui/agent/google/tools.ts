// The nineteen Google tools on one account: their requests to Gmail, Calendar, Drive, Docs,
// Sheets, Slides, People and Tasks, and each answer as the text the model reads.
import { bytesToBase64 } from '../../bridge';
import type { ContentBlock, ToolOutcome } from '../catalogue';
import { cutText, parseToolTime, toIsoTime } from '../text';
import { googleHosts, type GoogleAnswer, type GoogleRequest } from './access';
import { list, record, records, str, type Json } from './json';
import { buildRawMessage, checkHeaderValues, messageBodyText, messageHeaders } from './mail';

type Input = Record<string, unknown>;

/** An input as text, "" when missing. */
const field = (input: Input, key: string): string => {
	const value = input[key];
	return value === undefined || value === null ? '' : String(value);
};

function limit(value: unknown, fallback: number, most: number): number {
	const asked = typeof value === 'number' ? value : Number(value ?? NaN);
	return Math.min(Number.isFinite(asked) ? asked : fallback, most);
}

/**
 * A model-given id as one path segment. Encoded, so "?", "/" or "#" can't reach another endpoint
 * with the user's token; a dot segment would still climb the path, so it is refused.
 */
function segment(id: string): string {
	if (id === '.' || id === '..') throw new Error(`“${id}” isn't a valid id.`);
	return encodeURIComponent(id);
}

function messageIds(value: unknown, most: number): string[] {
	const given = Array.isArray(value) ? value : value === undefined || value === null ? [] : [value];
	return given
		.map((id) => String(id))
		.filter((id) => id !== '')
		.slice(0, most);
}

const refusal = (content: string): ToolOutcome => ({ content, isError: true });

const gmail = (path: string) => `${googleHosts.gmail}/gmail/v1/users/me${path}`;
const calendar = () => `${googleHosts.calendar}/calendar/v3/calendars/primary/events`;
const drive = (path = '') => `${googleHosts.drive}/drive/v3/files${path}`;
const docs = (path = '') => `${googleHosts.docs}/v1/documents${path}`;
const sheets = (path: string) => `${googleHosts.sheets}/v4/spreadsheets/${path}`;
const slides = (path = '') => `${googleHosts.slides}/v1/presentations${path}`;
const people = () => `${googleHosts.contacts}/v1/people:searchContacts`;
const tasks = () => `${googleHosts.tasks}/tasks/v1/lists/@default/tasks`;

const METADATA =
	'?format=metadata&metadataHeaders=From&metadataHeaders=Subject&metadataHeaders=Date';

async function gmailSearch(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const found = record(
		await request('GET', gmail('/messages'), {
			q: field(input, 'query'),
			maxResults: String(limit(input.max, 10, 25)),
		}),
	);
	const messages = records(found.messages);
	if (messages.length === 0) return { content: 'No email found.' };
	const entries: string[] = [];
	for (const { id } of messages) {
		const message = record(await request('GET', gmail(`/messages/${segment(str(id))}${METADATA}`)));
		const headers = messageHeaders(message);
		const head = `id ${str(id)} · ${headers.get('date') ?? ''} · from ${headers.get('from') ?? ''} · ${headers.get('subject') ?? ''}`;
		entries.push(`${head}\n  ${str(message.snippet)}`);
	}
	return { content: entries.join('\n') };
}

async function gmailRead(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const message = record(
		await request('GET', gmail(`/messages/${segment(field(input, 'id'))}`), { format: 'full' }),
	);
	const headers = messageHeaders(message);
	const lines = [
		`From: ${headers.get('from') ?? ''}`,
		`To: ${headers.get('to') ?? ''}`,
		`Date: ${headers.get('date') ?? ''}`,
		`Subject: ${headers.get('subject') ?? ''}`,
		`Thread: ${str(message.threadId)}`,
		'',
		messageBodyText(message.payload),
	];
	return { content: cutText(lines.join('\n')) };
}

async function gmailCompose(
	tool: 'gmail_send' | 'gmail_draft',
	input: Input,
	request: GoogleRequest,
): Promise<ToolOutcome> {
	const to = field(input, 'to');
	const cc = field(input, 'cc');
	const subject = field(input, 'subject');
	// Refused before any request, the reply's lookup included.
	checkHeaderValues(to, cc, subject);
	const extra: string[] = [];
	let threadId = '';
	const replyTo = tool === 'gmail_send' ? field(input, 'reply_to_id') : '';
	if (replyTo !== '') {
		const original = record(
			await request(
				'GET',
				gmail(`/messages/${segment(replyTo)}?format=metadata&metadataHeaders=Message-ID`),
			),
		);
		threadId = str(original.threadId);
		const messageId = messageHeaders(original).get('message-id');
		if (messageId) extra.push(`In-Reply-To: ${messageId}`, `References: ${messageId}`);
	}
	const raw = buildRawMessage(to, cc, subject, field(input, 'body'), extra);
	if (tool === 'gmail_draft') {
		await request('POST', gmail('/drafts'), {}, { message: { raw } });
		return { content: 'Draft saved in Gmail.' };
	}
	await request('POST', gmail('/messages/send'), {}, threadId ? { raw, threadId } : { raw });
	return { content: `Sent to ${to}.` };
}

async function gmailLabels(request: GoogleRequest): Promise<ToolOutcome> {
	const labels = records(record(await request('GET', gmail('/labels'))).labels);
	if (labels.length === 0) return { content: 'No labels.' };
	return {
		content: labels
			.map(
				(label) =>
					`${str(label.name)} (id ${str(label.id)}${label.type === 'system' ? ', system' : ''})`,
			)
			.join('\n'),
	};
}

const LABEL_ALIASES: Record<string, string> = {
	inbox: 'INBOX',
	unread: 'UNREAD',
	starred: 'STARRED',
	star: 'STARRED',
	important: 'IMPORTANT',
	spam: 'SPAM',
};

async function gmailModify(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const ids = messageIds(input.ids, 1_000);
	if (ids.length === 0) return refusal('No message ids.');
	const labels = records(record(await request('GET', gmail('/labels'))).labels);

	const resolve = async (given: string, create: boolean): Promise<string> => {
		const wanted = given.trim();
		const found = labels.find(
			(label) => str(label.id) === wanted || str(label.name).toLowerCase() === wanted.toLowerCase(),
		);
		if (found) return str(found.id);
		const alias = LABEL_ALIASES[wanted.toLowerCase()];
		if (alias) return alias;
		if (!create) throw new Error(`No label named “${wanted}”.`);
		const made = record(
			await request(
				'POST',
				gmail('/labels'),
				{},
				{ name: wanted, labelListVisibility: 'labelShow', messageListVisibility: 'show' },
			),
		);
		labels.push(made);
		return str(made.id);
	};

	const add = new Set<string>();
	const remove = new Set<string>();
	const label = field(input, 'label');
	switch (field(input, 'action')) {
		case 'archive':
			remove.add('INBOX');
			break;
		case 'move':
			if (label.trim() === '') return refusal('action=move needs label.');
			add.add(await resolve(label, true));
			remove.add('INBOX');
			break;
		case 'mark_read':
			remove.add('UNREAD');
			break;
		case 'mark_unread':
			add.add('UNREAD');
			break;
		case 'star':
			add.add('STARRED');
			break;
		case 'unstar':
			remove.add('STARRED');
			break;
		case 'inbox':
			add.add('INBOX');
			break;
	}
	const texts = (value: unknown) =>
		list(value)
			.map((item) => String(item))
			.filter((item) => item.trim() !== '');
	for (const given of texts(input.add)) add.add(await resolve(given, true));
	for (const given of texts(input.remove)) remove.add(await resolve(given, false));
	if (add.size === 0 && remove.size === 0)
		return refusal('Nothing to change: give an action, add or remove.');

	await request(
		'POST',
		gmail('/messages/batchModify'),
		{},
		{ ids, addLabelIds: [...add], removeLabelIds: [...remove] },
	);
	const names = (set: Set<string>) =>
		[...set]
			.map((id) => {
				const known = labels.find((label) => str(label.id) === id);
				return known ? str(known.name) : id;
			})
			.join(', ');
	let content = `Updated ${ids.length} email(s).`;
	if (add.size > 0) content += ` Added: ${names(add)}.`;
	if (remove.size > 0) content += ` Removed: ${names(remove)}.`;
	return { content };
}

async function gmailTrash(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const ids = messageIds(input.ids, 100);
	for (const id of ids) await request('POST', gmail(`/messages/${segment(id)}/trash`));
	return {
		content: `Moved ${ids.length} email(s) to Trash. They can be restored from Trash for 30 days.`,
	};
}

function isoOf(seconds: number | null): string | null {
	return seconds === null ? null : new Date(seconds * 1000).toISOString();
}

async function calendarEvents(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const query: Record<string, string> = {
		timeMin: toIsoTime(field(input, 'from')),
		singleEvents: 'true',
		orderBy: 'startTime',
		maxResults: '50',
	};
	// A "from" with a time and no "to" gives the instant itself: the events going on then.
	const until = isoOf(parseToolTime(input.to, true) ?? parseToolTime(input.from, true));
	if (until !== null) query.timeMax = until;
	const words = field(input, 'query');
	if (words !== '') query.q = words;
	const items = records(record(await request('GET', calendar(), query)).items);
	if (items.length === 0) return { content: 'No events in this period.' };
	const when = (value: unknown) => str(record(value).dateTime) || str(record(value).date);
	return {
		content: items
			.map((item) => {
				const line = `${when(item.start)} – ${when(item.end)} · ${str(item.summary) || '(untitled)'}`;
				return item.location ? `${line} · ${str(item.location)}` : line;
			})
			.join('\n'),
	};
}

function eventTime(value: string): Json {
	if (value.length === 10) return { date: value };
	return { dateTime: toIsoTime(value), timeZone: Intl.DateTimeFormat().resolvedOptions().timeZone };
}

async function calendarCreate(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const summary = field(input, 'summary');
	const event: Json = {
		summary,
		start: eventTime(field(input, 'start')),
		end: eventTime(field(input, 'end')),
	};
	const description = field(input, 'description');
	if (description !== '') event.description = description;
	const location = field(input, 'location');
	if (location !== '') event.location = location;
	const attendees = list(input.attendees);
	if (attendees.length > 0) event.attendees = attendees.map((email) => ({ email: String(email) }));
	const made = record(await request('POST', calendar(), {}, event));
	return { content: `Event “${summary}” added. ${str(made.htmlLink)}` };
}

async function driveSearch(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const term = field(input, 'query').replace(/\\/g, '\\\\').replace(/'/g, "\\'");
	const found = record(
		await request('GET', drive(), {
			q: `(name contains '${term}' or fullText contains '${term}') and trashed = false`,
			pageSize: String(limit(input.max, 10, 30)),
			fields: 'files(id,name,mimeType,modifiedTime)',
			orderBy: 'modifiedTime desc',
		}),
	);
	const files = records(found.files);
	if (files.length === 0) return { content: 'No files found.' };
	return {
		content: files
			.map((file) => {
				const type = str(file.mimeType).replace('application/vnd.google-apps.', '');
				return `id ${str(file.id)} · ${str(file.name)} · ${type} · modified ${str(file.modifiedTime)}`;
			})
			.join('\n'),
	};
}

const EXPORTS: Record<string, string> = {
	'application/vnd.google-apps.document': 'text/plain',
	'application/vnd.google-apps.presentation': 'text/plain',
	'application/vnd.google-apps.spreadsheet': 'text/csv',
};

const PDF_MAX_BYTES = 10_000_000;

function answerText(answer: GoogleAnswer): string {
	if (typeof answer === 'string') return answer;
	return answer instanceof Uint8Array ? new TextDecoder().decode(answer) : JSON.stringify(answer);
}

async function driveRead(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const file = `/${segment(field(input, 'id'))}`;
	const meta = record(await request('GET', drive(file), { fields: 'name,mimeType' }));
	const name = str(meta.name);
	const mimeType = str(meta.mimeType);
	const exportAs = EXPORTS[mimeType];
	if (exportAs) {
		const answer = await request('GET', drive(`${file}/export`), { mimeType: exportAs });
		return { content: cutText(`${name}\n\n${answerText(answer)}`) };
	}
	const answer = await request('GET', drive(file), { alt: 'media' });
	if (
		mimeType === 'application/pdf' &&
		answer instanceof Uint8Array &&
		answer.length < PDF_MAX_BYTES
	) {
		const blocks: ContentBlock[] = [
			{ type: 'text', text: name },
			{
				type: 'document',
				source: { type: 'base64', media_type: 'application/pdf', data: bytesToBase64(answer) },
			},
		];
		return { content: blocks };
	}
	if (typeof answer === 'string') return { content: cutText(`${name}\n\n${answer}`) };
	return refusal(`“${name}” is ${mimeType} and can't be read as text.`);
}

const documentLink = (id: string) => `${googleHosts.web}/document/d/${encodeURIComponent(id)}/edit`;
const presentationLink = (id: string) =>
	`${googleHosts.web}/presentation/d/${encodeURIComponent(id)}/edit`;

async function docsCreate(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const title = field(input, 'title');
	const text = field(input, 'text');
	const made = record(await request('POST', docs(), {}, { title }));
	const id = str(made.documentId);
	if (text !== '') {
		await request(
			'POST',
			docs(`/${segment(id)}:batchUpdate`),
			{},
			{ requests: [{ insertText: { location: { index: 1 }, text } }] },
		);
	}
	return { content: `“${title}” is ready: ${documentLink(id)}` };
}

const valuesPath = (input: Input) =>
	`${segment(field(input, 'id'))}/values/${segment(field(input, 'range'))}`;

async function sheetsRead(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const rows = list(record(await request('GET', sheets(valuesPath(input)))).values);
	if (rows.length === 0) return { content: 'The range is empty.' };
	return {
		content: cutText(rows.map((row) => list(row).map(str).join('\t')).join('\n')),
	};
}

async function sheetsAppend(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const rows = list(input.rows);
	await request(
		'POST',
		sheets(`${valuesPath(input)}:append`),
		{ valueInputOption: 'USER_ENTERED' },
		{ values: rows },
	);
	return { content: `Added ${rows.length} rows.` };
}

const SLIDES_MAX = 60;
const TITLE_PLACEHOLDERS = new Set(['CENTERED_TITLE', 'TITLE']);

async function slidesCreate(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const title = field(input, 'title');
	const given = list(input.slides).slice(0, SLIDES_MAX).map(record);
	const made = record(await request('POST', slides(), {}, { title }));
	const requests: Json[] = [];
	const first = records(record(records(made.slides)[0]).pageElements).find((element) =>
		TITLE_PLACEHOLDERS.has(str(record(record(element.shape).placeholder).type)),
	);
	// Slides refuses an insertion of nothing, which would fail the whole batch.
	if (first && title.trim() !== '') {
		requests.push({ insertText: { objectId: str(first.objectId), text: title } });
	}
	given.forEach((slide, k) => {
		const objectId = `tolvy_${k}`;
		requests.push({
			createSlide: {
				objectId,
				slideLayoutReference: { predefinedLayout: 'TITLE_AND_BODY' },
				placeholderIdMappings: [
					{ layoutPlaceholder: { type: 'TITLE' }, objectId: `${objectId}_t` },
					{ layoutPlaceholder: { type: 'BODY' }, objectId: `${objectId}_b` },
				],
			},
		});
		const slideTitle = field(slide, 'title');
		if (slideTitle.trim() !== '')
			requests.push({ insertText: { objectId: `${objectId}_t`, text: slideTitle } });
		const body = field(slide, 'body');
		if (body.trim() !== '')
			requests.push({ insertText: { objectId: `${objectId}_b`, text: body } });
	});
	const id = str(made.presentationId);
	if (requests.length > 0)
		await request('POST', slides(`/${segment(id)}:batchUpdate`), {}, { requests });
	return {
		content: `“${title}” is ready (${given.length + 1} slides): ${presentationLink(id)}`,
	};
}

function textOf(text: unknown): string {
	return records(record(text).textElements)
		.map((element) => str(record(element.textRun).content))
		.join('')
		.trim();
}

function elementTexts(elements: unknown): string[] {
	const texts: string[] = [];
	for (const element of records(elements)) {
		texts.push(textOf(record(element.shape).text));
		for (const row of records(record(element.table).tableRows))
			for (const cell of records(row.tableCells)) texts.push(textOf(cell.text));
		texts.push(...elementTexts(record(element.elementGroup).children));
	}
	return texts.filter((text) => text !== '');
}

async function slidesRead(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const given = field(input, 'id');
	const id = /presentation\/d\/([A-Za-z0-9_-]+)/.exec(given)?.[1] ?? given;
	const deck = record(await request('GET', slides(`/${segment(id)}`)));
	const pages = records(deck.slides).map(
		(slide, k) => `— Slide ${k + 1} —\n${elementTexts(slide.pageElements).join('\n')}`,
	);
	return { content: cutText(`${str(deck.title)}\n\n${pages.join('\n\n')}`) };
}

async function contactsSearch(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	// The People API answers searches from a cache that a first, empty search warms up.
	try {
		await request('GET', people(), { query: '', readMask: 'names' });
	} catch {
		// Only a warm-up; the search itself reports what went wrong.
	}
	const found = record(
		await request('GET', people(), {
			query: field(input, 'query'),
			readMask: 'names,emailAddresses,phoneNumbers',
			pageSize: '10',
		}),
	);
	const persons = records(found.results).map((result) => record(result.person));
	if (persons.length === 0) return { content: 'No contact found.' };
	const values = (items: unknown) =>
		records(items)
			.map((item) => str(item.value))
			.join(', ');
	return {
		content: persons
			.map(
				(person) =>
					`${str(records(person.names)[0]?.displayName)} · ${values(person.emailAddresses)} · ${values(person.phoneNumbers)}`,
			)
			.join('\n'),
	};
}

async function tasksList(request: GoogleRequest): Promise<ToolOutcome> {
	const items = records(
		record(await request('GET', tasks(), { showCompleted: 'false', maxResults: '50' })).items,
	);
	if (items.length === 0) return { content: 'No open tasks.' };
	return {
		content: items
			.map((item) => {
				const due = str(item.due);
				return `• ${str(item.title)}${due ? ` (due ${due.slice(0, 10)})` : ''}`;
			})
			.join('\n'),
	};
}

async function tasksAdd(input: Input, request: GoogleRequest): Promise<ToolOutcome> {
	const title = field(input, 'title');
	const task: Json = { title };
	const notes = field(input, 'notes');
	if (notes !== '') task.notes = notes;
	const due = field(input, 'due');
	if (due.length === 10) task.due = `${due}T00:00:00.000Z`;
	await request('POST', tasks(), {}, task);
	return { content: `Task “${title}” added.` };
}

/** One Google tool on the account the request function is bound to. */
export async function executeGoogleTool(
	tool: string,
	input: Input,
	request: GoogleRequest,
): Promise<ToolOutcome> {
	switch (tool) {
		case 'gmail_search':
			return gmailSearch(input, request);
		case 'gmail_read':
			return gmailRead(input, request);
		case 'gmail_send':
		case 'gmail_draft':
			return gmailCompose(tool, input, request);
		case 'gmail_labels':
			return gmailLabels(request);
		case 'gmail_modify':
			return gmailModify(input, request);
		case 'gmail_trash':
			return gmailTrash(input, request);
		case 'calendar_events':
			return calendarEvents(input, request);
		case 'calendar_create':
			return calendarCreate(input, request);
		case 'drive_search':
			return driveSearch(input, request);
		case 'drive_read':
			return driveRead(input, request);
		case 'docs_create':
			return docsCreate(input, request);
		case 'sheets_read':
			return sheetsRead(input, request);
		case 'sheets_append':
			return sheetsAppend(input, request);
		case 'slides_create':
			return slidesCreate(input, request);
		case 'slides_read':
			return slidesRead(input, request);
		case 'contacts_search':
			return contactsSearch(input, request);
		case 'tasks_list':
			return tasksList(request);
		case 'tasks_add':
			return tasksAdd(input, request);
	}
	return refusal('Unknown Google tool.');
}
