// The page's voice and the guidance coach.
export {
	applySpeechRate,
	failureText,
	speakAloud,
	stopAmbient,
	stopSpeaking,
	toggleAmbient,
	toggleTalk,
	voiceState,
	watchScreenForSpeech,
} from './voice.svelte';
export { nextStep, stopEverything } from './controls';
export { HOTKEYS, hotkeyState, registerHotkeys } from './hotkeys.svelte';
export {
	guidanceState,
	matchTextBox,
	normalizeLabel,
	parsePoint,
	placePointer,
	startGuidance,
	stopGuidance,
} from './guidance.svelte';
export { cleanForSpeech, guessSpeechLanguage, isSilentTake, normalizeName } from './speech';

import { setAgentHooks } from '../agent';
import { registerHotkeys } from './hotkeys.svelte';
import { speakAloud, watchScreenForSpeech } from './voice.svelte';

/** The main window's voice at start-up: answers read aloud, the hot keys, the screen watch. */
export function startVoice(): Promise<void> {
	setAgentHooks({ speakAloud });
	watchScreenForSpeech();
	return registerHotkeys();
}
