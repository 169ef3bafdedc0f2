// The main window's background work, started once when its root is first shown.
import { nativeBridge } from '../bridge';
import { refreshConnections } from '../connections';
import { onActiveChange, startScheduler } from '../devices';
import { restoreSession, settingsState } from '../stores';
import { startVoice, stopAmbient, voiceState } from '../voice';
import { interceptLinks } from './links';

let started = false;

export function startMainWindow(): void {
	if (started) return;
	started = true;
	interceptLinks(document);
	// Schedules run on the active computer whether or not anyone is signed in here.
	startScheduler();
	// Always-listening runs on the active computer only.
	onActiveChange((active) => {
		if (!active && voiceState.ambient) stopAmbient().catch(() => {});
	});
	void restoreSession();
	void refreshConnections();
	// A refusal reaches the UI log as an unhandled rejection; the recorder keeps its start values.
	void nativeBridge.recorderSet({
		running: settingsState.recording,
		interval: settingsState.interval,
		excluded: [...settingsState.excluded],
		textDays: settingsState.textDays,
	});
	if (settingsState.keepAwake) nativeBridge.keepAwake(true).catch(() => {});
	void startVoice();
}
