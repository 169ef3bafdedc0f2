// What the voice hot keys and the stop button do across speech and guidance: the next step of a
// guided task, and stopping everything. Speech and guidance know nothing of these.
import { sessionFor, stopAllSessions } from '../agent';
import { nativeBridge, uiText } from '../bridge';
import { currentBot } from '../stores';
import { guidanceState, stopGuidance } from './guidance.svelte';
import { stopSpeaking } from './voice.svelte';

export function nextStep(): void {
	stopSpeaking();
	const bot = currentBot();
	void sessionFor(bot).ask(
		"(The user pressed “next step”: they finished the last step. Look at the screen and say what comes next, in the conversation's language.)",
		bot,
		{ spoken: true, attachScreen: true, shown: uiText('▶︎ Next step', '▶︎ Næsta skref') },
	);
}

/** Stops the bots, the control banner, guidance and speech; the microphone goes on. */
export async function stopEverything(): Promise<void> {
	stopAllSessions();
	await nativeBridge.overlay(null).catch(() => {});
	if (guidanceState.task !== null) await stopGuidance();
	stopSpeaking();
}
