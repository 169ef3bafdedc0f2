// The UI language: its start, its changes and who hears of them.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';

// Each test loads the module anew: the language is read from storage when the page loads.
async function loadLanguage(stored?: string) {
	if (stored !== undefined) localStorage.setItem('lang', stored);
	vi.resetModules();
	return import('./language.svelte');
}

beforeEach(() => localStorage.clear());
afterEach(() => vi.restoreAllMocks());

describe('UI language', () => {
	it.each([
		// stored value, lang, text picked, locale
		[undefined, 'en', 'Close', 'en-US'],
		['en', 'en', 'Close', 'en-US'],
		['is', 'is', 'Loka', 'is-IS'],
		['de', 'de', 'Close', 'en-US'],
		['IS', 'IS', 'Close', 'en-US'],
		['', '', 'Close', 'en-US'],
	])('stored %j starts as %j', async (stored, lang, text, locale) => {
		const { languageState, uiText, uiLocale } = await loadLanguage(stored);
		expect(languageState.lang).toBe(lang);
		expect(uiText('Close', 'Loka')).toBe(text);
		expect(uiLocale()).toBe(locale);
	});

	it('starts in English when storage cannot be read', async () => {
		vi.spyOn(Storage.prototype, 'getItem').mockImplementation(() => {
			throw new DOMException('denied', 'SecurityError');
		});
		const { languageState } = await loadLanguage();
		expect(languageState.lang).toBe('en');
	});

	it('stores every choice and calls the listeners in order only on a real change', async () => {
		const { languageState, setLanguage, onLanguageChange, uiText } = await loadLanguage('de');
		const heard: string[] = [];
		onLanguageChange((from, to) => heard.push(`first ${from}>${to}`));
		onLanguageChange((from, to) => heard.push(`second ${from}>${to}`));

		setLanguage('is');
		expect(languageState.lang).toBe('is');
		expect(localStorage.getItem('lang')).toBe('is');
		expect(uiText('Close', 'Loka')).toBe('Loka');

		localStorage.removeItem('lang');
		setLanguage('is');
		expect(localStorage.getItem('lang')).toBe('is');

		setLanguage('en');
		expect(heard).toEqual(['first de>is', 'second de>is', 'first is>en', 'second is>en']);
	});

	it('shows the new language at once in a mounted view', async () => {
		const { setLanguage } = await loadLanguage();
		// The view and the runtime come from the same fresh module graph as the language.
		const { flushSync, mount, unmount } = await import('svelte');
		const { default: TextProbe } = await import('../test/TextProbe.svelte');
		const target = document.createElement('div');
		const view = mount(TextProbe, { target, props: { english: 'Close', icelandic: 'Loka' } });
		expect(target.textContent).toBe('Close');
		setLanguage('is');
		flushSync();
		expect(target.textContent).toBe('Loka');
		unmount(view);
	});

	it('keeps calling later listeners when one throws, and survives a full storage', async () => {
		const { languageState, setLanguage, onLanguageChange } = await loadLanguage();
		vi.spyOn(console, 'error').mockImplementation(() => {});
		vi.spyOn(Storage.prototype, 'setItem').mockImplementation(() => {
			throw new DOMException('full', 'QuotaExceededError');
		});
		const later = vi.fn();
		onLanguageChange(() => {
			throw new Error('rename failed');
		});
		onLanguageChange(later);

		expect(() => setLanguage('is')).not.toThrow();
		expect(languageState.lang).toBe('is');
		expect(later).toHaveBeenCalledWith('en', 'is');
		expect(console.error).toHaveBeenCalledOnce();
	});
});

describe('counts and decimals', () => {
	it.each([
		// language, count, text
		['en', 1, '1 credit'],
		['en', 0, '0 credits'],
		['en', 21, '21 credits'],
		['en', 1500, '1,500 credits'],
		['is', 1, '1 eining'],
		['is', 21, '21 eining'],
		['is', 11, '11 einingar'],
		['is', 111, '111 einingar'],
		['is', 2, '2 einingar'],
		['is', 1.5, '1,5 einingar'],
	])('in %s, %d is %j', async (lang, count, text) => {
		const { setLanguage, uiCount } = await loadLanguage();
		setLanguage(lang as 'en' | 'is');
		expect(uiCount(count, ['credit', 'credits'], ['eining', 'einingar'])).toBe(text);
	});

	it('writes the decimal mark of the language, without grouping', async () => {
		const { setLanguage, uiNumber } = await loadLanguage();
		expect([uiNumber(1.15, 2), uiNumber(1000, 1)]).toEqual(['1.15', '1000.0']);
		setLanguage('is');
		expect([uiNumber(1.15, 2), uiNumber(1000, 1)]).toEqual(['1,15', '1000,0']);
	});
});
