// The back end's four events. A payload of the wrong shape is dropped here, so a listener only
// ever sees what its type promises and a bad payload never throws into the page.
import { listen } from './shell';
import type { RecorderStatus } from './types';

type Unlisten = () => void;

function isRecorderStatus(value: unknown): value is RecorderStatus {
	if (typeof value !== 'object' || value === null) return false;
	const status = value as Record<string, unknown>;
	return (
		typeof status.running === 'boolean' &&
		typeof status.text === 'string' &&
		typeof status.saved === 'number'
	);
}

/** A frame was stored: its row id. */
export function onScreenChanged(listener: (id: number) => void): Unlisten {
	return listen('screen-changed', (payload) => {
		if (typeof payload === 'number' && Number.isFinite(payload)) listener(payload);
	});
}

/** The end of every recorder tick. */
export function onRecorderStatus(listener: (status: RecorderStatus) => void): Unlisten {
	return listen('recorder-status', (payload) => {
		if (isRecorderStatus(payload)) listener(payload);
	});
}

/** After every unmuted block of always-listening: whether a voice is heard. */
export function onHearing(listener: (hearing: boolean) => void): Unlisten {
	return listen('hearing', (payload) => {
		if (typeof payload === 'boolean') listener(payload);
	});
}

/** One whole utterance of always-listening, as the Base64 text of a WAV take. */
export function onUtterance(listener: (wavBase64: string) => void): Unlisten {
	return listen('utterance', (payload) => {
		if (typeof payload === 'string') listener(payload);
	});
}
