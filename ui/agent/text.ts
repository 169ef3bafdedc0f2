// Helpers the tools share: cutting texts, reading and writing times, the image block.
import { uiLocale } from '../bridge';

/**
 * The first `limit` UTF-16 units of a text, one fewer when the cut would keep half of a surrogate
 * pair: a lone half makes the JSON of the request invalid for the server and the command channel.
 */
export function firstUnits(text: string, limit: number): string {
	if (text.length <= limit) return text;
	const last = text.charCodeAt(limit - 1);
	return text.slice(0, last >= 0xd800 && last <= 0xdbff ? limit - 1 : limit);
}

/** A text longer than the limit (in UTF-16 units) cut to it, with a marker. */
export function cutText(text: string, limit = 15_000): string {
	return text.length <= limit ? text : `${firstUnits(text, limit)}\n…(truncated)`;
}

export function jpegBlock(data: string) {
	return { type: 'image', source: { type: 'base64', media_type: 'image/jpeg', data } };
}

const DATE_ONLY = /^(\d{4})-(\d{2})-(\d{2})$/;
const DATE_TIME =
	/^(\d{4})-(\d{2})-(\d{2})T(\d{2}):(\d{2})(?::(\d{2})(?:\.(\d{1,9}))?)?(Z|[+-]\d{2}(?::?\d{2})?)?$/;

/** A local date whose fields survive the round trip (no 31 February). */
function localDate(y: number, mo: number, d: number, h = 0, mi = 0, s = 0, ms = 0): Date | null {
	const date = new Date(y, mo - 1, d, h, mi, s, ms);
	date.setFullYear(y);
	const fits = date.getFullYear() === y && date.getMonth() === mo - 1 && date.getDate() === d;
	return fits ? date : null;
}

/**
 * A time the model wrote, as Unix seconds: "yyyy-MM-dd" (local midnight, or the day's last second
 * with `endOfDay`) or ISO 8601 date and time, a space allowed for the "T", local without an offset.
 * The parser is strict on purpose: the web view's own date parser takes looser forms than others.
 */
export function parseToolTime(text: unknown, endOfDay = false): number | null {
	if (typeof text !== 'string') return null;
	const trimmed = text.trim();
	if (trimmed === '') return null;
	const day = DATE_ONLY.exec(trimmed);
	if (day) {
		const date = localDate(Number(day[1]), Number(day[2]), Number(day[3]));
		if (!date) return null;
		return date.getTime() / 1000 + (endOfDay ? 86_399 : 0);
	}
	const m = DATE_TIME.exec(trimmed.replace(' ', 'T'));
	if (!m) return null;
	const [y, mo, d, h, mi] = [m[1], m[2], m[3], m[4], m[5]].map(Number) as [
		number,
		number,
		number,
		number,
		number,
	];
	const s = m[6] === undefined ? 0 : Number(m[6]);
	const ms = m[7] === undefined ? 0 : Math.floor(Number(`0.${m[7]}`) * 1000);
	if (h > 23 || mi > 59 || s > 59) return null;
	const local = localDate(y, mo, d, h, mi, s, ms);
	if (!local) return null;
	const zone = m[8];
	if (zone === undefined) return local.getTime() / 1000;
	let offset = 0;
	if (zone !== 'Z') {
		const digits = zone.slice(1).replace(':', '');
		const hours = Number(digits.slice(0, 2));
		const minutes = digits.length > 2 ? Number(digits.slice(2)) : 0;
		if (hours > 23 || minutes > 59) return null;
		offset = (zone[0] === '-' ? -1 : 1) * (hours * 60 + minutes);
	}
	const utc = Date.UTC(y, mo - 1, d, h, mi, s, ms);
	return (utc - offset * 60_000) / 1000;
}

const two = (n: number) => String(n).padStart(2, '0');

/** Local "yyyy-MM-dd HH:mm". */
export function formatStamp(seconds: number): string {
	const date = new Date(seconds * 1000);
	const year = String(date.getFullYear()).padStart(4, '0');
	return `${year}-${two(date.getMonth() + 1)}-${two(date.getDate())} ${formatClock(seconds)}`;
}

/** Local "HH:mm". */
export function formatClock(seconds: number): string {
	const date = new Date(seconds * 1000);
	return `${two(date.getHours())}:${two(date.getMinutes())}`;
}

/** The current local date and time in the locale's long form, for the model. */
export function nowInWords(): string {
	return new Date().toLocaleString(uiLocale(), {
		weekday: 'long',
		year: 'numeric',
		month: '2-digit',
		day: '2-digit',
		hour: '2-digit',
		minute: '2-digit',
	});
}

/** ISO 8601 in UTC with milliseconds, or the text unchanged when it is not a readable time. */
export function toIsoTime(text: string): string {
	const seconds = parseToolTime(text);
	return seconds === null ? text : new Date(seconds * 1000).toISOString();
}
