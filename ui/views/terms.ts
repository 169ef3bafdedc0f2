// The terms of use as the server sends them, made safe to draw.

export interface TermsDocument {
	title?: string;
	sections: [heading: string, paragraphs: string[]][];
}

/** Keeps the well-formed sections of an answer; anything else becomes an empty document. */
export function readTerms(answer: unknown): TermsDocument {
	const record =
		typeof answer === 'object' && answer !== null ? (answer as Record<string, unknown>) : {};
	const sections = Array.isArray(record.sections) ? record.sections : [];
	return {
		...(typeof record.title === 'string' && record.title !== '' && { title: record.title }),
		sections: sections.flatMap((section): TermsDocument['sections'] => {
			if (!Array.isArray(section) || typeof section[0] !== 'string') return [];
			const paragraphs = Array.isArray(section[1])
				? section[1].filter((text): text is string => typeof text === 'string')
				: [];
			return [[section[0], paragraphs]];
		}),
	};
}
