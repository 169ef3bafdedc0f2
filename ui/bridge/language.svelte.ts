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
