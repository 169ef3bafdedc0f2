// How the console reads and shows the fields it edits: credit texts, prices in minor units,
// the currency code, the markup and the lists of plan features.

/**
 * The whole number at the start of the text, read leniently: leading blanks, an optional sign,
 * then the digits up to the first other character ("12abc" is 12, "3.9" is 3); null when there
 * are no digits.
 */
export function parseCredits(text: string): number | null {
	const match = /^\s*([+-]?\d+)/.exec(text);
	if (!match) return null;
	const value = Number.parseInt(match[1]!, 10);
	return Number.isSafeInteger(value) ? value : null;
}

/** A price field's text for an amount in minor units: 1250 → "12.50". */
export function priceText(amount: unknown): string {
	const minor = typeof amount === 'number' && Number.isFinite(amount) ? amount : 0;
	return (minor / 100).toFixed(2);
}

/** The amount in minor units for a price field's text: "12.5" → 1250; empty or unreadable → 0. */
export function amountFromPrice(text: string): number {
	const value = Number.parseFloat(text);
	if (!Number.isFinite(value)) return 0;
	return Math.round(value * 100);
}

/** The stored currency when, trimmed and lower-cased, it is three letters a–z (kept exactly as
 * sent, "USD" too); otherwise "eur". */
export function checkedCurrency(value: unknown): string {
	if (typeof value !== 'string') return 'eur';
	return /^[a-z]{3}$/.test(value.trim().toLowerCase()) ? value : 'eur';
}

/** The markup as a whole percentage above cost: 1.35 → 35. */
export function markupPercent(markup: unknown): number {
	const value = typeof markup === 'number' && Number.isFinite(markup) ? markup : 1;
	return Math.round((value - 1) * 100);
}

/** A feature area's text as its list: one feature a line, trimmed, empty lines dropped. */
export function featureList(text: string): string[] {
	return text
		.split('\n')
		.map((line) => line.trim())
		.filter((line) => line !== '');
}

/** "$" and the amount with two decimals; a missing amount is 0. */
export function dollars(amount: unknown): string {
	const value = typeof amount === 'number' && Number.isFinite(amount) ? amount : 0;
	return `$${value.toFixed(2)}`;
}
