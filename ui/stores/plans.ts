// Plain helpers of the account store: plan texts in English, the currency code, version order.

const ENGLISH: Record<string, string> = {
	Grunnur: 'Basic',
	'Spurningar og minni': 'Questions and memory',
	Rödd: 'Voice',
	Leiðsögn: 'Guidance',
	'Allt í Grunni': 'Everything in Basic',
	'Full stjórn á tölvunni': 'Full computer control',
	'Tímasettir bottar': 'Scheduled bots',
	'API og MCP tengingar': 'API and MCP connections',
	'API- og MCP-tengingar': 'API and MCP connections',
};

const CREDITS = /^([\d., ]+?)\s*einingar$/i;

/** The server writes plan and pack texts in Icelandic; this is a text's English form. */
export function englishPlanText(text: string): string {
	const known = ENGLISH[text];
	if (known !== undefined) return known;
	const credits = CREDITS.exec(text);
	if (credits) return `${credits[1]!.trim().replaceAll('.', ',')} credits`;
	return text;
}

/** A plan or pack with its name and features in the given language; other fields untouched. */
export function localisePlan<T extends { name?: unknown; features?: unknown }>(
	item: T,
	icelandic: boolean,
): T {
	if (icelandic) return item;
	const copy = { ...item };
	if (typeof copy.name === 'string') copy.name = englishPlanText(copy.name);
	if (Array.isArray(copy.features))
		copy.features = copy.features.map((feature) =>
			typeof feature === 'string' ? englishPlanText(feature) : feature,
		);
	return copy;
}

/** Three lower-case letters, else "eur". */
export function normaliseCurrency(value: unknown): string {
	const code = String(value ?? '')
		.trim()
		.toLowerCase();
	return /^[a-z]{3}$/.test(code) ? code : 'eur';
}

/** Whether dotted version a is newer than b; a piece that is not a number is newer than nothing. */
export function isNewerVersion(a: string, b: string): boolean {
	const piece = (text: string) => (text === '' ? 0 : Number(text));
	const left = a.split('.').map(piece);
	const right = b.split('.').map(piece);
	for (let i = 0; i < Math.max(left.length, right.length); i++) {
		const x = left[i] ?? 0;
		const y = right[i] ?? 0;
		// NaN differs from everything, and the comparison below is then false.
		if (x !== y) return x > y;
	}
	return false;
}
