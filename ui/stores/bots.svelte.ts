// The team of bots: the user's own bots (stored), the server's admin bots (never stored), the
// main bot and the bot in view. Loaded from local storage when the page starts; every change
// that should survive is followed by saveBots.
import { languageState, onLanguageChange } from '../bridge/language.svelte';
import { DEFAULT_TEAM, LIBRARY, type BotText } from './team-texts';

export interface BotSchedule {
	enabled: boolean;
	/** Local time of day, "HH:mm". */
	time: string;
	/** 0 = Sunday … 6 = Saturday. */
	weekdays: number[];
	task: string;
	speak: boolean;
}

export interface Bot {
	id: string;
	name: string;
	symbol: string;
	color: string;
	persona: string;
	voice: string;
	schedule: BotSchedule;
	aiLevel?: string;
	fromAdmin?: boolean;
	/** Keys of older versions or of the admin bot a record was copied from travel along. */
	[other: string]: unknown;
}

const BOTS_KEY = 'bots';
const MAIN_KEY = 'mainBot';
const CURRENT_KEY = 'currentBot';

export function defaultSchedule(): BotSchedule {
	return { enabled: false, time: '08:00', weekdays: [1, 2, 3, 4, 5], task: '', speak: false };
}

/** A random version-4 UUID; getRandomValues also exists where randomUUID does not (plain http). */
export function newId(): string {
	const b = crypto.getRandomValues(new Uint8Array(16));
	b[6] = (b[6]! & 0x0f) | 0x40;
	b[8] = (b[8]! & 0x3f) | 0x80;
	const hex = [...b].map((x) => x.toString(16).padStart(2, '0')).join('');
	return `${hex.slice(0, 8)}-${hex.slice(8, 12)}-${hex.slice(12, 16)}-${hex.slice(16, 20)}-${hex.slice(20)}`;
}

export function makeBot(
	name: string,
	symbol: string,
	color: string,
	persona: string,
	voice = 'female',
	schedule?: Partial<BotSchedule>,
): Bot {
	const merged = { ...defaultSchedule(), ...schedule };
	merged.enabled = Boolean(schedule?.task);
	return { id: newId(), name, symbol, color, persona, voice, schedule: merged };
}

type Lang = 'en' | 'is';
const langOf = (code: string): Lang => (code === 'is' ? 'is' : 'en');
const pick = (pair: readonly [string, string], lang: Lang) => (lang === 'is' ? pair[1] : pair[0]);

function fromText(text: BotText, lang: Lang): Bot {
	const schedule = text.schedule && {
		time: text.schedule.time,
		task: pick(text.schedule.task, lang),
		...(text.schedule.weekdays && { weekdays: [...text.schedule.weekdays] }),
	};
	return makeBot(
		pick(text.name, lang),
		text.symbol,
		text.color,
		pick(text.persona, lang),
		text.voice,
		schedule,
	);
}

/** The default team in the current UI language, with fresh ids. */
export function defaultBots(): Bot[] {
	return DEFAULT_TEAM.map((text) => fromText(text, langOf(languageState.lang)));
}

/** The library of ready-made bots in the current UI language, with fresh ids. */
export function templates(): Bot[] {
	return LIBRARY.map((text) => fromText(text, langOf(languageState.lang)));
}

const PALETTE = [
	'#0a84ff',
	'#bf5af2',
	'#ff375f',
	'#ff9f0a',
	'#30d158',
	'#5e5ce6',
	'#64d2ff',
	'#ff453a',
];

/** A palette colour from a text's djb2 hash, by code point. */
export function colorFor(text: string): string {
	let h = 5381;
	for (const char of text) h = (Math.imul(h, 33) + char.charCodeAt(0)) | 0;
	return PALETTE[Math.abs(h) % 8]!;
}

// ---- Normalising what storage or a peer hands us ----

const isRecord = (value: unknown): value is Record<string, unknown> =>
	typeof value === 'object' && value !== null && !Array.isArray(value);
const COLOR = /^#[0-9a-f]{6}$/;
const TIME = /^([01]\d|2[0-3]):[0-5]\d$/;

function normaliseSchedule(value: unknown): BotSchedule {
	const schedule = defaultSchedule();
	if (!isRecord(value)) return schedule;
	if (typeof value.enabled === 'boolean') schedule.enabled = value.enabled;
	if (typeof value.time === 'string' && TIME.test(value.time)) schedule.time = value.time;
	if (Array.isArray(value.weekdays))
		schedule.weekdays = value.weekdays.filter(
			(day): day is number => Number.isInteger(day) && day >= 0 && day <= 6,
		);
	if (typeof value.task === 'string') schedule.task = value.task;
	if (typeof value.speak === 'boolean') schedule.speak = value.speak;
	return schedule;
}

/**
 * One stored or received bot made whole: a record without a name is dropped; a missing or
 * repeated id gets a fresh one (the id keys the chat file, so two bots must never share it);
 * missing or ill-typed fields take their defaults; unknown keys are kept.
 */
function normaliseBot(value: unknown, seen: Set<string>): Bot | null {
	if (!isRecord(value) || typeof value.name !== 'string') return null;
	let id = typeof value.id === 'string' && value.id !== '' ? value.id : newId();
	if (seen.has(id)) id = newId();
	seen.add(id);
	const bot: Bot = {
		...value,
		id,
		name: value.name,
		symbol: typeof value.symbol === 'string' && value.symbol ? value.symbol : 'sparkle',
		color:
			typeof value.color === 'string' && COLOR.test(value.color)
				? value.color
				: colorFor(value.name),
		persona: typeof value.persona === 'string' ? value.persona : '',
		voice: value.voice === 'male' ? 'male' : 'female',
		schedule: normaliseSchedule(value.schedule),
	};
	if ('aiLevel' in bot && typeof bot.aiLevel !== 'string') delete bot.aiLevel;
	if ('fromAdmin' in bot && typeof bot.fromAdmin !== 'boolean') delete bot.fromAdmin;
	return bot;
}

/** A list of bots as storage, sync or the server hands it: only usable bots come out. */
export function normaliseBots(value: unknown): Bot[] {
	if (!Array.isArray(value)) return [];
	const seen = new Set<string>();
	return value.flatMap((entry) => normaliseBot(entry, seen) ?? []);
}

// ---- The store ----

function readStorage(key: string): string | null {
	try {
		return localStorage.getItem(key);
	} catch {
		return null;
	}
}

function writeStorage(key: string, value: string): void {
	try {
		localStorage.setItem(key, value);
	} catch {
		// Writes are not checked: a full or refused storage keeps the team for this page only.
	}
}

function loadTeam() {
	let bots: Bot[] = [];
	try {
		bots = normaliseBots(JSON.parse(readStorage(BOTS_KEY) ?? 'null'));
	} catch {
		// Unreadable: the default team below.
	}
	if (bots.length === 0) bots = defaultBots();
	const first = bots[0]!.id;
	return {
		bots,
		adminBots: [] as Bot[],
		mainId: readStorage(MAIN_KEY) || first,
		currentId: readStorage(CURRENT_KEY) || first,
	};
}

export const team = $state(loadTeam());

export function allBots(): Bot[] {
	return [...team.adminBots, ...team.bots];
}

// An administrators' bot runs its schedule on this computer only after its user turned it on
// here, and only for the task it was turned on for: a changed task waits for a new yes. Kept on
// this computer, never synced.
const SCHEDULE_CONSENT_KEY = 'adminSchedules';

function loadConsent(): Record<string, string> {
	try {
		const value: unknown = JSON.parse(readStorage(SCHEDULE_CONSENT_KEY) ?? '{}');
		if (!value || typeof value !== 'object' || Array.isArray(value)) return {};
		return Object.fromEntries(
			Object.entries(value).filter(([, task]) => typeof task === 'string'),
		) as Record<string, string>;
	} catch {
		return {};
	}
}

const scheduleConsent = $state(loadConsent());

export function adminScheduleAllowed(bot: Bot): boolean {
	return Object.hasOwn(scheduleConsent, bot.id) && scheduleConsent[bot.id] === bot.schedule.task;
}

export function allowAdminSchedule(bot: Bot, on: boolean): void {
	if (on) scheduleConsent[bot.id] = bot.schedule.task;
	else delete scheduleConsent[bot.id];
	writeStorage(SCHEDULE_CONSENT_KEY, JSON.stringify(scheduleConsent));
}

/** The bots whose schedules may run here: the user's own, and the administrators' allowed here. */
export function schedulableBots(): Bot[] {
	return [...team.adminBots.filter(adminScheduleAllowed), ...team.bots];
}

/** The bot that leads the team; admin bots never do. The team always holds one bot at least. */
export function mainBot(): Bot {
	return team.bots.find((bot) => bot.id === team.mainId) ?? team.bots[0]!;
}

/** The bot whose chat is in view. */
export function currentBot(): Bot {
	return allBots().find((bot) => bot.id === team.currentId) ?? mainBot();
}

export function saveBots(): void {
	writeStorage(BOTS_KEY, JSON.stringify(team.bots));
	writeStorage(MAIN_KEY, team.mainId);
	writeStorage(CURRENT_KEY, team.currentId);
}

/** Canonical decomposition, diacritics removed, lower case: "RÁÐGJAFI" → "raðgjafi". */
function fold(text: string): string {
	return text
		.normalize('NFD')
		.replace(/\p{Diacritic}/gu, '')
		.toLowerCase();
}

/** A bot by its name: an exact folded match first, then the first whose name contains the query. */
export function findBot(text: string): Bot | undefined {
	const query = fold(text);
	const bots = allBots();
	return (
		bots.find((bot) => fold(bot.name) === query) ??
		bots.find((bot) => fold(bot.name).includes(query))
	);
}

export function addBot(bot: Bot): void {
	team.bots.push(bot);
	saveBots();
}

/** The main bot and the last bot stay; the bot's chat file is left where it is. */
export function removeBot(id: string): void {
	if (id === team.mainId || team.bots.length <= 1) return;
	const index = team.bots.findIndex((bot) => bot.id === id);
	if (index < 0) return;
	team.bots.splice(index, 1);
	if (team.currentId === id) team.currentId = team.mainId;
	saveBots();
}

/**
 * The team as sync exchanges it. A document that holds no usable bot is ignored: the page
 * needs one user bot at all times.
 */
export function applyTeamDocument(text: string): boolean {
	let document: unknown;
	try {
		document = JSON.parse(text);
	} catch {
		return false;
	}
	if (!isRecord(document)) return false;
	const bots = normaliseBots(document.bots);
	if (bots.length === 0) return false;
	team.bots = bots;
	if (bots.some((bot) => bot.id === document.mainId)) team.mainId = document.mainId as string;
	if (!bots.some((bot) => bot.id === team.currentId)) team.currentId = team.mainId;
	saveBots();
	return true;
}

export function teamDocument(): string {
	return JSON.stringify({ bots: team.bots, mainId: team.mainId });
}

// ---- Re-translation of untouched default texts ----

function retranslate(previous: string, next: string): void {
	const from = langOf(previous);
	const to = langOf(next);
	if (from === to) return;
	const texts = [...DEFAULT_TEAM, ...LIBRARY];
	let changed = false;
	for (const bot of team.bots) {
		const entry = texts.find(
			(text) => pick(text.name, from) === bot.name || pick(text.persona, from) === bot.persona,
		);
		if (!entry) continue;
		if (bot.name === pick(entry.name, from)) {
			bot.name = pick(entry.name, to);
			changed = true;
		}
		if (bot.persona === pick(entry.persona, from)) {
			bot.persona = pick(entry.persona, to);
			changed = true;
		}
		const task = entry.schedule?.task;
		if (task && bot.schedule.task !== '' && bot.schedule.task === pick(task, from)) {
			bot.schedule.task = pick(task, to);
			changed = true;
		}
	}
	if (changed) saveBots();
}

onLanguageChange(retranslate);
