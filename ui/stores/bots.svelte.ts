// The team of bots: the user's own bots (stored), the server's admin bots (never stored), the
// main bot and the bot in view. Loaded from local storage when the page starts; every change
// that should survive is followed by saveBots.
import { isRecord, languageState, onLanguageChange } from '../bridge';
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
	noteTeamChanges();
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

// ---- The team as sync exchanges it ----

// When each user bot last changed on this computer or came from another one, when bots were
// removed, and when the main bot last changed (milliseconds since 1970): sync merges the team bot
// by bot with them. A bot never saved since it was made here (an untouched default) has no time.
const TIMES_KEY = 'botTimes';

interface TeamTimes {
	times: Record<string, number>;
	removed: Record<string, number>;
	mainTime: number;
}

function numbers(value: unknown): Record<string, number> {
	if (!isRecord(value)) return {};
	return Object.fromEntries(
		Object.entries(value).filter(([, time]) => typeof time === 'number' && Number.isFinite(time)),
	) as Record<string, number>;
}

function loadTimes(): TeamTimes {
	let value: unknown = null;
	try {
		value = JSON.parse(readStorage(TIMES_KEY) ?? 'null');
	} catch {
		// Unreadable: no times, as before the first change.
	}
	const stored = isRecord(value) ? value : {};
	return {
		times: numbers(stored.times),
		removed: numbers(stored.removed),
		mainTime: typeof stored.mainTime === 'number' ? stored.mainTime : 0,
	};
}

const teamTimes: TeamTimes = loadTimes();
// Each bot's record and the main id as they were at the last look, to tell what changed since.
let lastSeen = new Map(team.bots.map((bot) => [bot.id, JSON.stringify(bot)]));
let lastMain = team.mainId;

/** Gives every bot changed, added or removed since the last look, and a new main bot, the time now. */
function noteTeamChanges(): void {
	const now = Date.now();
	const seen = new Map(team.bots.map((bot) => [bot.id, JSON.stringify(bot)]));
	let changed = false;
	for (const [id, text] of seen) {
		if (lastSeen.get(id) === text) continue;
		teamTimes.times[id] = now;
		delete teamTimes.removed[id];
		changed = true;
	}
	for (const id of lastSeen.keys()) {
		if (seen.has(id)) continue;
		teamTimes.removed[id] = now;
		delete teamTimes.times[id];
		changed = true;
	}
	if (team.mainId !== lastMain) {
		teamTimes.mainTime = now;
		changed = true;
	}
	lastSeen = seen;
	lastMain = team.mainId;
	if (changed) writeStorage(TIMES_KEY, JSON.stringify(teamTimes));
}

/** The team as sync sends it: the bots, the main id, and the times the merge goes by. */
export function teamDocument(): string {
	noteTeamChanges();
	return JSON.stringify({
		bots: team.bots,
		mainId: team.mainId,
		times: teamTimes.times,
		removed: teamTimes.removed,
		mainTime: teamTimes.mainTime,
	});
}

interface TeamSide {
	bots: Bot[];
	mainId: string;
	times: Record<string, number>;
	removed: Record<string, number>;
	mainTime: number;
}

/** One state of a bot: its record, or its removal, with the time it took that state. */
interface BotState {
	bot: Bot | null;
	time: number;
}

function stateOf(side: TeamSide, id: string): BotState | undefined {
	const bot = side.bots.find((entry) => entry.id === id);
	if (bot) return { bot, time: side.times[id] ?? 0 };
	if (id in side.removed) return { bot: null, time: side.removed[id]! };
	return undefined;
}

// The later state wins; at the same time a record wins over a removal, and of two records the
// same one on every computer, so that two computers merging each other's team agree.
function later(a: BotState, b: BotState): BotState {
	if (a.time !== b.time) return a.time > b.time ? a : b;
	if (!a.bot || !b.bot) return a.bot ? a : b;
	return JSON.stringify(a.bot) >= JSON.stringify(b.bot) ? a : b;
}

const sameState = (a: BotState | undefined, b: BotState | undefined) =>
	a !== undefined &&
	b !== undefined &&
	a.time === b.time &&
	JSON.stringify(a.bot) === JSON.stringify(b.bot);

/** A bot exactly as the default team made it, in either language. */
function untouchedDefault(bot: Bot): boolean {
	return DEFAULT_TEAM.some((text) =>
		(['en', 'is'] as const).some(
			(lang) =>
				bot.name === pick(text.name, lang) &&
				bot.persona === pick(text.persona, lang) &&
				bot.symbol === text.symbol &&
				bot.voice === text.voice,
		),
	);
}

export interface TeamMerge {
	/** The merged team holds something the received document lacks: it is to be sent back. */
	ahead: boolean;
	/** This computer's untouched default bots taken over by the same bots of the other team. */
	folded: { from: string; to: string }[];
}

/**
 * Merges the team of another computer into this one, bot by bot: of each bot, the later of its
 * record or removal on either side stays. Bots made on either side all stay. An untouched default
 * bot of this computer that the other team also has (by name or persona) is taken over by that
 * one, so that a computer syncing for the first time does not double the default team.
 * A record without a time of its own (an untouched default, or any bot of an older version's
 * document) is older than every change: the computer that wrote it did not change that bot, so
 * the time the document was sent says nothing of it. Null when the text is not a team.
 */
export function mergeTeamDocument(text: string): TeamMerge | null {
	let document: unknown;
	try {
		document = JSON.parse(text);
	} catch {
		return null;
	}
	if (!isRecord(document) || !Array.isArray(document.bots)) return null;
	noteTeamChanges();
	const theirBots = normaliseBots(document.bots);
	const times = numbers(document.times);
	const theirs: TeamSide = {
		bots: theirBots,
		mainId: typeof document.mainId === 'string' ? document.mainId : '',
		times,
		removed: numbers(document.removed),
		mainTime: typeof document.mainTime === 'number' ? document.mainTime : 0,
	};
	const ours: TeamSide = {
		bots: team.bots,
		mainId: team.mainId,
		times: teamTimes.times,
		removed: teamTimes.removed,
		mainTime: teamTimes.mainTime,
	};

	const folded: { from: string; to: string }[] = [];
	const taken = new Set<string>();
	const known = (id: string) => theirs.bots.some((bot) => bot.id === id) || id in theirs.removed;
	for (const bot of ours.bots) {
		if (bot.id in ours.times || known(bot.id) || !untouchedDefault(bot)) continue;
		const twin = theirs.bots.find(
			(other) =>
				!taken.has(other.id) &&
				!ours.bots.some((own) => own.id === other.id) &&
				(other.name === bot.name || other.persona === bot.persona),
		);
		if (!twin) continue;
		taken.add(twin.id);
		folded.push({ from: bot.id, to: twin.id });
	}
	const foldedIds = new Set(folded.map((fold) => fold.from));
	const ownBots = ours.bots.filter((bot) => !foldedIds.has(bot.id));

	// Their order, with each bot only this computer has after the one it follows here (at the
	// end when it follows none of theirs).
	const order = theirs.bots.map((bot) => bot.id);
	let after = -1;
	for (const bot of ownBots) {
		const at = order.indexOf(bot.id);
		if (at >= 0) after = at;
		else if (after < 0) after = order.push(bot.id) - 1;
		else order.splice(++after, 0, bot.id);
	}
	const ids = new Set([...order, ...Object.keys(ours.removed), ...Object.keys(theirs.removed)]);
	const side = { ...ours, bots: ownBots };
	const merged = new Map<string, BotState>();
	let ahead = false;
	for (const id of ids) {
		const own = stateOf(side, id);
		const other = stateOf(theirs, id);
		const state = own && other ? later(own, other) : (own ?? other)!;
		merged.set(id, state);
		if (!sameState(state, other)) ahead = true;
	}
	let bots = order.flatMap((id) => merged.get(id)?.bot ?? []);
	if (bots.length === 0) {
		// Each side removed what the other kept: the bot changed last stays.
		const timeOf = (bot: Bot) => ours.times[bot.id] ?? theirs.times[bot.id] ?? 0;
		const last = [...ours.bots, ...theirs.bots]
			.map((bot): BotState => ({ bot, time: timeOf(bot) }))
			.reduce<BotState | null>((best, state) => (best ? later(best, state) : state), null);
		if (!last?.bot) return null;
		const newest = Math.max(...[...merged.values()].map((state) => state.time));
		merged.set(last.bot.id, { bot: last.bot, time: newest + 1 });
		bots = [last.bot];
		ahead = true;
	}

	const ownMain = folded.find((fold) => fold.from === ours.mainId)?.to ?? ours.mainId;
	const valid = (id: string) => bots.some((bot) => bot.id === id);
	const theirsFirst =
		theirs.mainTime > ours.mainTime ||
		(theirs.mainTime === ours.mainTime && theirs.mainId >= ownMain);
	const mainId = [theirsFirst ? theirs.mainId : ownMain, theirsFirst ? ownMain : theirs.mainId]
		.concat(bots[0]!.id)
		.find(valid)!;
	const mainTime = Math.max(ours.mainTime, theirs.mainTime);
	if (mainId !== theirs.mainId || mainTime !== theirs.mainTime) ahead = true;

	teamTimes.times = {};
	teamTimes.removed = {};
	for (const [id, state] of merged) {
		// A record no computer changed keeps no time: it stays older than any change.
		if (state.bot) {
			if (state.time > 0) teamTimes.times[id] = state.time;
		} else teamTimes.removed[id] = state.time;
	}
	teamTimes.mainTime = mainTime;
	team.bots = bots;
	team.mainId = mainId;
	const current = folded.find((fold) => fold.from === team.currentId)?.to ?? team.currentId;
	team.currentId = allBots().some((bot) => bot.id === current) ? current : mainId;
	// What was just taken in is not a change of this computer's.
	lastSeen = new Map(team.bots.map((bot) => [bot.id, JSON.stringify(bot)]));
	lastMain = team.mainId;
	writeStorage(TIMES_KEY, JSON.stringify(teamTimes));
	saveBots();
	return { ahead, folded };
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

let rulesInstalled = false;

/** Default texts follow the UI language from now on; called once at the page's start. */
export function installBotRules(): void {
	if (rulesInstalled) return;
	rulesInstalled = true;
	onLanguageChange(retranslate);
}
