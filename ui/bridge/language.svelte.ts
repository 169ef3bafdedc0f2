// The UI language: "en" or "is". Each window reads it once when its page loads and keeps its
// own copy; only setLanguage changes it.

const LANG_KEY = 'lang';

export type Language = 'en' | 'is';
type LanguageListener = (previous: string, next: string) => void;

function storedLanguage(): string {
	try {
		return localStorage.getItem(LANG_KEY) ?? 'en';
	} catch {
		return 'en';
	}
}

/** Holds the stored code as it is (it also goes out as Accept-Language); any code but "is" reads as English. */
export const languageState = $state({ lang: storedLanguage() });

const listeners: LanguageListener[] = [];

/** The form of a user-visible text in the current language. */
export function uiText(english: string, icelandic: string): string {
	return languageState.lang === 'is' ? icelandic : english;
}

/** The locale for numbers and dates. */
export function uiLocale(): 'is-IS' | 'en-US' {
	return languageState.lang === 'is' ? 'is-IS' : 'en-US';
}

/**
 * A number with a fixed count of decimals and the language's decimal mark ("1,50" in Icelandic),
 * without digit grouping.
 */
export function uiNumber(value: number, decimals = 0): string {
	return value.toLocaleString(uiLocale(), {
		useGrouping: false,
		minimumFractionDigits: decimals,
		maximumFractionDigits: decimals,
	});
}

/**
 * A count with its noun, singular or plural as the language wants it: English takes the singular
 * for 1 alone, Icelandic for every whole number ending in 1 but not in 11 (21 eining, 11 einingar).
 */
export function uiCount(
	count: number,
	english: readonly [one: string, many: string],
	icelandic: readonly [one: string, many: string],
): string {
	const whole = Number.isInteger(count);
	const one =
		languageState.lang === 'is' ? whole && count % 10 === 1 && count % 100 !== 11 : count === 1;
	const nouns = languageState.lang === 'is' ? icelandic : english;
	return `${count.toLocaleString(uiLocale())} ${one ? nouns[0] : nouns[1]}`;
}

export function setLanguage(code: Language): void {
	const previous = languageState.lang;
	languageState.lang = code;
	try {
		localStorage.setItem(LANG_KEY, code);
	} catch {
		// A storage that refuses the write keeps the language for this page only.
	}
	if (code === previous) return;
	for (const listener of listeners) {
		// One failing listener must not keep the later ones from renaming or reloading.
		try {
			listener(previous, code);
		} catch (error) {
			console.error('language listener failed:', error);
		}
	}
}

/** Listeners are called in the order they were added, with (previous, new); never removed. */
export function onLanguageChange(listener: LanguageListener): void {
	listeners.push(listener);
}
