// The page's voice: answers read aloud, push-to-talk, always-listening, and the detection muted
// while the program itself speaks. Runs only in the main window's page.
import {
	base64ToBytes,
	nativeBridge,
	onHearing,
	onScreenChanged,
	onUtterance,
	uiText,
} from '../bridge';
import { sessionFor } from '../agent';
import { serverApi } from '../server';
import { type Bot, currentBot, settingsState } from '../stores';
import { cleanForSpeech, guessSpeechLanguage, isSilentTake, normalizeName } from './speech';

export const voiceState = $state({
	listening: false,
	ambient: false,
	hearing: false,
	speaking: false,
	error: null as string | null,
});

let currentAudio: HTMLAudioElement | null = null;
let currentUrl = '';
let ambientListeners: (() => void)[] = [];
let ambientQueue: string[] = [];
// Bumped by every stop: speech whose request was sent before it never starts.
let stops = 0;

/** The text of a failure as the chat shows it: a command's error text as it is. */
export function failureText(failure: unknown): string {
	if (typeof failure === 'string') return failure;
	if (failure instanceof Error) return `Error: ${failure.message}`;
	return String(failure);
}

// A refused play() rejects with a DOMException, which need not be an Error in every engine.
function messageOf(failure: unknown): string {
	if (typeof failure === 'string') return failure;
	const message = (failure as { message?: unknown } | null)?.message;
	return typeof message === 'string' ? message : String(failure);
}

function unmute(): void {
	nativeBridge.mute(false).catch(() => {});
}

// Stops what plays without cancelling speech still on its way (a newer answer replaces it).
function silence(): void {
	if (currentAudio) {
		currentAudio.pause();
		currentAudio = null;
	}
	if (currentUrl) URL.revokeObjectURL(currentUrl);
	currentUrl = '';
	voiceState.speaking = false;
	unmute();
}

export function stopSpeaking(): void {
	stops += 1;
	silence();
}

export function applySpeechRate(): void {
	if (currentAudio) currentAudio.playbackRate = settingsState.speechRate;
}

function clampedRate(): number {
	const rate = Number(settingsState.speechRate);
	return Number.isFinite(rate) ? Math.min(2, Math.max(0.5, rate)) : 1;
}

/** Speaks a text in the bot's voice; never throws: a failure lands in `error`. */
export async function speakAloud(text: string, bot: Bot): Promise<void> {
	const spoken = cleanForSpeech(text).trim();
	if (spoken === '') return;
	const asked = stops;
	let audio: HTMLAudioElement | null = null;
	try {
		const sound = await serverApi.speech(spoken, bot.voice, guessSpeechLanguage(spoken));
		if (asked !== stops) return;
		silence();
		const url = URL.createObjectURL(sound);
		audio = new Audio(url);
		audio.preservesPitch = true;
		audio.playbackRate = clampedRate();
		currentAudio = audio;
		currentUrl = url;
		const own = audio;
		audio.addEventListener('ended', () => {
			if (currentAudio !== own) return;
			currentAudio = null;
			URL.revokeObjectURL(url);
			currentUrl = '';
			voiceState.speaking = false;
			unmute();
		});
		voiceState.speaking = true;
		await nativeBridge.mute(true);
		// A stop or a newer answer while the mute went out.
		if (currentAudio !== own) return;
		await audio.play();
	} catch (failure) {
		if (asked !== stops) return;
		voiceState.error = messageOf(failure);
		// A failed request leaves speech that already plays, and its mute, alone.
		if (audio === null && currentAudio !== null) return;
		if (audio !== null && currentAudio !== audio) return;
		silence();
	}
}

async function transcribeTake(take: string, hint: string): Promise<string> {
	if (isSilentTake(base64ToBytes(take))) return '';
	return serverApi.transcribe(take, settingsState.sttLanguage, hint);
}

async function startPushToTalk(): Promise<void> {
	stopSpeaking();
	await nativeBridge.pushStart();
	voiceState.listening = true;
}

async function finishPushToTalk(hint: string): Promise<string | null> {
	voiceState.listening = false;
	const take = await nativeBridge.pushStop();
	if (take === null) return null;
	return transcribeTake(take, hint);
}

export async function toggleTalk(): Promise<void> {
	const bot = currentBot();
	const session = sessionFor(bot);
	if (voiceState.ambient) {
		await toggleAmbient();
		return;
	}
	try {
		if (voiceState.listening) {
			const text = await finishPushToTalk(bot.name);
			if (text && text.trim() !== '') await session.ask(text, bot, { spoken: true });
		} else {
			await startPushToTalk();
		}
	} catch (failure) {
		voiceState.listening = false;
		session.push('info', failureText(failure));
	}
}

async function startAmbient(onHeard: (text: string) => void, hintOf: () => string) {
	await nativeBridge.ambientStart();
	voiceState.ambient = true;
	const heard = onUtterance((take) => {
		transcribeTake(take, hintOf())
			.catch(() => '')
			.then((transcript) => {
				if (transcript.trim().length > 1) onHeard(transcript);
			});
	});
	const hearing = onHearing((value) => {
		voiceState.hearing = value;
	});
	ambientListeners = [heard, hearing];
}

export async function stopAmbient(): Promise<void> {
	try {
		await nativeBridge.ambientStop();
	} finally {
		// The back end may have failed to stop, but the page stops listening either way.
		for (const unlisten of ambientListeners.splice(0)) unlisten();
		voiceState.ambient = false;
		voiceState.hearing = false;
	}
}

function onHeard(text: string): void {
	const bot = currentBot();
	if (settingsState.replyOnlyWhenNamed && !normalizeName(text).includes(normalizeName(bot.name))) {
		sessionFor(bot).push('info', `👂 ${text}`);
		return;
	}
	ambientQueue.push(text);
	void drainAmbientQueue();
}

async function drainAmbientQueue(): Promise<void> {
	const bot = currentBot();
	const session = sessionFor(bot);
	if (session.busy || ambientQueue.length === 0) return;
	const text = ambientQueue.join(' ');
	ambientQueue = [];
	await session.ask(text, bot, { spoken: true, mode: 'ambient' });
	await drainAmbientQueue();
}

export async function toggleAmbient(): Promise<void> {
	const session = sessionFor(currentBot());
	if (voiceState.ambient) {
		try {
			await stopAmbient();
		} catch (failure) {
			session.push('info', failureText(failure));
			return;
		}
		session.push('info', uiText('🎙 Always-listening stopped.', '🎙 Stöðug hlustun stöðvuð.'));
		return;
	}
	try {
		await startAmbient(onHeard, () => currentBot().name);
	} catch (failure) {
		session.push('info', failureText(failure));
		return;
	}
	session.push(
		'info',
		uiText(
			'🎙 Always-listening is on — I hear everything and reply when it makes sense.',
			'🎙 Stöðug hlustun virk — ég heyri allt og svara þegar við á.',
		),
	);
}

let watching = false;

export function watchScreenForSpeech(): void {
	if (watching) return;
	watching = true;
	onScreenChanged(() => {
		if (voiceState.speaking && sessionFor(currentBot()).guidance) stopSpeaking();
	});
}
