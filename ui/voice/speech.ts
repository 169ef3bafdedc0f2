// Text and audio checks of the voice road that need no store: what is read aloud, in which
// language, how a bot's name is matched in speech, and whether a take holds any sound.

/** Markdown marks that make no sense read aloud, taken out in a fixed order. */
export function cleanForSpeech(text: string): string {
	return text
		.replace(/```[\s\S]*?```/g, '')
		.replace(/[`*]/g, '')
		.replace(/^#+\s*/gm, '')
		.replace(/^\s*[-•]\s+/gm, '')
		.replace(/\[([^\]\n]*)\]\([^)\n]*\)/g, '$1');
}

const ICELANDIC_LETTERS = /[ðþæ]/iu;
// A letter of any alphabet next to a marker word makes it part of a longer word.
const ICELANDIC_WORDS = /(?<!\p{L})(og|ég|það|er ekki)(?!\p{L})/iu;

/** "is" for text that reads as Icelandic, otherwise "en". */
export function guessSpeechLanguage(text: string): 'is' | 'en' {
	return ICELANDIC_LETTERS.test(text) || ICELANDIC_WORDS.test(text) ? 'is' : 'en';
}

/** A name as heard: accents gone, lower case. ð and þ are letters of their own, not accents. */
export function normalizeName(text: string): string {
	return text
		.normalize('NFD')
		.replace(/\p{Diacritic}/gu, '')
		.toLowerCase();
}

// Below this peak (about −50 dBFS) a take holds nothing a recogniser could hear.
const SILENT_PEAK = 100;

/**
 * Whether a 16-bit PCM WAV take holds no sound worth sending: no samples, or none louder than
 * a muted microphone's noise. A take that can't be read is left to the server to judge.
 */
export function isSilentTake(wav: Uint8Array): boolean {
	if (wav.length < 12) return true;
	const view = new DataView(wav.buffer, wav.byteOffset, wav.byteLength);
	const tag = (at: number) => String.fromCharCode(...wav.subarray(at, at + 4));
	if (tag(0) !== 'RIFF' || tag(8) !== 'WAVE') return false;
	let at = 12;
	let bits = 0;
	while (at + 8 <= wav.length) {
		const id = tag(at);
		const size = view.getUint32(at + 4, true);
		const body = at + 8;
		if (id === 'fmt ' && body + 16 <= wav.length) bits = view.getUint16(body + 14, true);
		if (id === 'data') {
			if (bits !== 16) return false;
			const end = Math.min(wav.length, body + size);
			for (let i = body; i + 2 <= end; i += 2) {
				if (Math.abs(view.getInt16(i, true)) >= SILENT_PEAK) return false;
			}
			return true;
		}
		at = body + size + (size & 1);
	}
	return false;
}
