// Emoji and symbols that stand for icons: a chat line that begins with one shows the icon instead.
import { isIconName, type IconName } from './icons';

// Written as code points: several keys differ from one another only by an invisible selector.
const groups: [IconName, string[]][] = [
	['search', ['\u{1F50E}']],
	['clock', ['\u{1F552}']],
	['image', ['\u{1F5BC}']],
	['eye', ['\u{1F440}', '\u{1F441}']],
	['globe', ['\u{1F310}', '\u{1F30D}']],
	['app', ['\u{1F680}']],
	['clipboard', ['\u{1F4CB}']],
	['note', ['\u{1F4DD}']],
	['plug', ['\u{1F50C}']],
	['mail', ['\u{1F4E7}', '\u2709']],
	['outbox', ['\u{1F4E4}']],
	['calendar', ['\u{1F4C5}']],
	['schedule', ['\u{1F5D3}']],
	['folder', ['\u{1F4C1}']],
	['file', ['\u{1F4C4}']],
	['table', ['\u{1F4CA}']],
	['user', ['\u{1F464}']],
	['checkbox', ['\u2705', '\u2611']],
	['puzzle', ['\u{1F9E9}']],
	['mouse', ['\u{1F5B1}']],
	['handoff', ['\u{1F91D}']],
	['quiet', ['\u{1F92B}']],
	['sparkle', ['\u2728', '\u2726']],
	['edit', ['\u270F\uFE0F', '\u270F', '\u270E']],
	['inbox', ['\u{1F4E8}']],
	['mic', ['\u{1F399}']],
	['ear', ['\u{1F442}', '\u3030']],
	['play', ['\u25B6\uFE0E', '\u25B6']],
	['compass', ['\u{1F9ED}']],
	['alert', ['\u26A0']],
	['lock', ['\u{1F512}']],
	['megaphone', ['\u{1F4E3}']],
	['mute', ['\u{1F507}']],
	['download', ['\u2B07']],
	['monitor', ['\u{1F5A5}']],
	['laptop', ['\u{1F4BB}']],
	['receipt', ['\u{1F9FE}']],
	['quote', ['\u275D']],
	['sun', ['\u2600']],
	['music', ['\u{1F3B5}']],
	['pointer', ['\u{1F446}']],
	['paperclip', ['\u{1F4CE}']],
	['terminal', ['\u2328']],
	['trash', ['\u{1F5D1}']],
	['chat', ['\u{1F4AC}']],
];

/** Emoji or symbol → icon name, 54 keys. */
export const emojiIcons: Readonly<Record<string, IconName>> = Object.freeze(
	Object.fromEntries(groups.flatMap(([icon, keys]) => keys.map((key) => [key, icon]))),
);

const SELECTORS = /[\uFE0E\uFE0F]/g;

function lookup(key: string): IconName | undefined {
	return Object.hasOwn(emojiIcons, key) ? emojiIcons[key] : undefined;
}

// The six symbols that are not all pictographic take their text and emoji selectors first, so
// that neither is left behind in the text.
const LEADING =
	/^\s*([\u2726\u270E\u275D\u2600\u2611\u25B6]\uFE0E?\uFE0F?|\p{Extended_Pictographic}\uFE0F?)\s*/u;

/** The icon of a leading emoji and the text after it; without one, no icon and the text as it is. */
export function splitLeadingEmoji(text: string): { icon: IconName | undefined; text: string } {
	const match = LEADING.exec(text);
	if (!match) return { icon: undefined, text };
	const symbol = match[1]!;
	return {
		icon: lookup(symbol.replace(SELECTORS, '')) ?? lookup(symbol) ?? 'sparkle',
		text: text.slice(match[0].length),
	};
}

/** An icon name for a name of the table or for a whole emoji key; undefined for anything else. */
export function iconFor(x: string): IconName | undefined {
	if (isIconName(x)) return x;
	return lookup(x.replace(SELECTORS, ''));
}
