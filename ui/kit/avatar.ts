// What a bot's avatar shows: its icon, or one or two characters when its symbol names none.
import { iconFor } from './emoji';
import type { IconName } from './icons';

const graphemes = new Intl.Segmenter(undefined, { granularity: 'grapheme' });

// Whole characters as the user sees them: a name that begins with an emoji never yields half of it.
function firstCharacters(text: string, count: number): string {
	let out = '';
	let taken = 0;
	for (const { segment } of graphemes.segment(text)) {
		if (taken++ === count) break;
		out += segment;
	}
	return out;
}

export type AvatarContent = { icon: IconName } | { text: string };

export function avatarContent(symbol: string, name: string): AvatarContent {
	const icon = iconFor(symbol);
	if (icon) return { icon };
	if (symbol.trim() === '' || /\p{Extended_Pictographic}/u.test(symbol)) {
		return { text: firstCharacters(name.trim(), 1).toUpperCase() || 'T' };
	}
	return { text: firstCharacters(symbol, 2) };
}
