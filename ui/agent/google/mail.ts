// Mail as Gmail's API carries it: the raw message a send or draft uploads, and the headers and
// readable body of a message it returns.
import { base64ToBytes, bytesToBase64 } from '../../bridge';
import { list, record, str, type Json } from './json';

/** UTF-8 text as Base64 with the URL alphabet and no padding, as Gmail's `raw` field takes it. */
export function base64UrlText(value: string): string {
	return bytesToBase64(new TextEncoder().encode(value))
		.replace(/\+/g, '-')
		.replace(/\//g, '_')
		.replace(/=+$/, '');
}

/** Base64 of either alphabet, padding optional, read as UTF-8. */
export function fromBase64UrlText(value: string): string {
	const standard = value.replace(/-/g, '+').replace(/_/g, '/').replace(/=+$/, '');
	const padded = standard + '='.repeat((4 - (standard.length % 4)) % 4);
	return new TextDecoder().decode(base64ToBytes(padded));
}

/**
 * Refuses a header value that holds a line break: a model that read a hostile mail could
 * otherwise add headers, such as Bcc, that the line the user sees doesn't show.
 */
export function checkHeaderValues(to: string, cc: string, subject: string, extra: string[] = []) {
	const fields: [string, string][] = [
		['To', to],
		['Cc', cc],
		['Subject', subject],
		...extra.map((line): [string, string] => ['header', line]),
	];
	for (const [name, value] of fields) {
		if (/[\r\n]/.test(value))
			throw new Error(`The ${name} of an email can't contain a line break.`);
	}
}

// An encoded word may be 75 characters long; 45 bytes of text make a word of 72.
const WORD_BYTES = 45;

/** The subject as RFC 2047 encoded words of whole characters, folded onto lines of their own. */
function encodedSubject(subject: string): string {
	const words: string[] = [];
	let chunk: number[] = [];
	for (const char of subject) {
		const bytes = [...new TextEncoder().encode(char)];
		if (chunk.length + bytes.length > WORD_BYTES) {
			words.push(bytesToBase64(Uint8Array.from(chunk)));
			chunk = [];
		}
		chunk.push(...bytes);
	}
	words.push(bytesToBase64(Uint8Array.from(chunk)));
	return words.map((word) => `=?UTF-8?B?${word}?=`).join('\r\n ');
}

/** A plain-text message in UTF-8, encoded for Gmail's `raw` field. */
export function buildRawMessage(
	to: string,
	cc: string,
	subject: string,
	body: string,
	extraHeaders: string[] = [],
): string {
	checkHeaderValues(to, cc, subject, extraHeaders);
	const lines = [`To: ${to}`];
	if (cc !== '') lines.push(`Cc: ${cc}`);
	lines.push(
		`Subject: ${encodedSubject(subject)}`,
		'MIME-Version: 1.0',
		'Content-Type: text/plain; charset=UTF-8',
		'Content-Transfer-Encoding: 8bit',
		...extraHeaders,
	);
	return base64UrlText(`${lines.join('\r\n')}\r\n\r\n${body}`);
}

/** A message's headers by lower-case name; a later header of a name wins. */
export function messageHeaders(message: unknown): Map<string, string> {
	const headers = new Map<string, string>();
	for (const header of list(record(record(message).payload).headers)) {
		const { name, value } = record(header);
		if (typeof name === 'string') headers.set(name.toLowerCase(), str(value));
	}
	return headers;
}

/** The first part of a MIME type with data, depth first, each part before its own parts. */
function firstPart(part: Json, mimeType: string): string | null {
	const data = record(part.body).data;
	if (part.mimeType === mimeType && typeof data === 'string' && data !== '') return data;
	for (const child of list(part.parts)) {
		const found = firstPart(record(child), mimeType);
		if (found !== null) return found;
	}
	return null;
}

function htmlAsText(html: string): string {
	return html
		.replace(/<style[^>]*>[\s\S]*?<\/style>/g, '')
		.replace(/<br\s*\/?\s*>|<\/p>|<\/div>/g, '\n')
		.replace(/<[^>]*>/g, '')
		.replace(/&nbsp;/g, ' ');
}

/** The readable body of a message's payload: its plain text, else its HTML without tags. */
export function messageBodyText(payload: unknown): string {
	const root = record(payload);
	const plain = firstPart(root, 'text/plain');
	if (plain !== null) return fromBase64UrlText(plain);
	const html = firstPart(root, 'text/html');
	return html === null ? '' : htmlAsText(fromBase64UrlText(html));
}
