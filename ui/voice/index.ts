// The page's voice, its hot keys and the guidance coach. installVoice plugs reading aloud into
// the agent loop; startVoice starts the main window's part.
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
export { HOTKEYS, hotkeyHeld, hotkeyState, keyLabel, registerHotkeys } from './hotkeys.svelte';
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
import { hotkeyHeld, keyLabel, registerHotkeys } from './hotkeys.svelte';
import { speakAloud, watchScreenForSpeech } from './voice.svelte';

const STOP_KEY = 'Alt+Escape';

/** Plugs reading answers aloud into the agent loop; called once at the page's start. */
export function installVoice(): void {
	setAgentHooks({
		speakAloud,
		stopKey: () => (hotkeyHeld(STOP_KEY) ? keyLabel(STOP_KEY) : null),
	});
}

/** The main window's voice at start-up: the hot keys and the screen watch. */
export function startVoice(): Promise<void> {
	watchScreenForSpeech();
	return registerHotkeys();
}
