// The team tools each call offers, the AI power level it asks for, and the test of whether the
// user's message asked for an action at all.
import { allBots, type Bot, settingsState } from '../stores';
import type { ToolDefinition } from './catalogue';
import { agentHooks } from './hooks';

/** A delegated task may delegate once more and no further. */
export const maxDelegationDepth = 2;

/** Sent to the model for an action in a turn whose user asked for none. */
export const notAskedToAct =
	"Not done: the user's message did not ask for an action, so you may not open apps or websites or control the computer now. Answer from memory, windows and connections, and ask the user if they want you to do it.";

const text = (description?: string) =>
	description === undefined ? { type: 'string' } : { type: 'string', description };
const integers = (description?: string) =>
	description === undefined
		? { type: 'array', items: { type: 'integer' } }
		: { type: 'array', items: { type: 'integer' }, description };

const listBots: ToolDefinition = {
	name: 'list_bots',
	description: 'List all bots, what they do and their connections.',
	input_schema: { type: 'object', properties: {} },
};

const delegate: ToolDefinition = {
	name: 'delegate',
	description:
		'Give another bot a task and wait for its result. Several delegate calls in one reply run at the same time — use that to split big work.',
	input_schema: {
		type: 'object',
		properties: { bot: text('Bot name'), task: text('Exactly what to do and what to return') },
		required: ['bot', 'task'],
	},
};

const createBot: ToolDefinition = {
	name: 'create_bot',
	description:
		'Create a new bot when the user asks (e.g. “make me an email bot”). Give it a descriptive name and clear instructions.',
	input_schema: {
		type: 'object',
		required: ['name', 'persona'],
		properties: {
			name: text('Short name'),
			persona: text('Who the bot is and what it does, in second person (“You are…”)'),
			symbol: text(
				'Icon name, one of: sparkle, compass, edit, mouse, mail, calendar, search, quote, sun, receipt, checkbox, megaphone, bot, globe, note, table, user, music, shield, clock',
			),
			voice: text('female or male'),
			schedule_time: text('HH:mm if it runs regularly'),
			schedule_days: integers('Weekdays, 0 = Sunday … 6 = Saturday'),
			schedule_task: text('The task to run on schedule'),
		},
	},
};

const updateBot: ToolDefinition = {
	name: 'update_bot',
	description: 'Change an existing bot (name, instructions or schedule) when the user asks.',
	input_schema: {
		type: 'object',
		required: ['name'],
		properties: {
			name: text('Current name'),
			new_name: text('New name'),
			persona: text('New instructions'),
			schedule_enabled: { type: 'boolean', description: 'Turn the schedule on/off' },
			schedule_time: text('HH:mm'),
			schedule_days: integers(),
			schedule_task: text('The task'),
		},
	},
};

function teamDiscuss(): ToolDefinition {
	const names = allBots()
		.map((bot) => bot.name)
		.join(', ');
	return {
		name: 'team_discuss',
		description:
			"Have several bots discuss a question or task to reach the best result: round 1 each answers from its own expertise (at the same time), round 2 each sees the others' answers, points out flaws and improves its own. You get every final view back and write the combined answer for the user. Use it for important or many-sided questions (plans, decisions, writing that matters, analyses); do simple things yourself.",
		input_schema: {
			type: 'object',
			required: ['question', 'bots'],
			properties: {
				question: text('The question or task, with the context they need'),
				bots: {
					type: 'array',
					items: { type: 'string' },
					description: `2–4 bot names whose skills fit, from: ${names}`,
				},
				rounds: {
					type: 'integer',
					description: '1 or 2 (default 2: the second round lets them improve on each other)',
				},
			},
		},
	};
}

function runOnComputer(names: string): ToolDefinition {
	return {
		name: 'run_on_computer',
		description:
			"Send a task to one of the user's other computers that has Tolvy open, and wait for the result. That computer does the work with its own screen, apps and files.",
		input_schema: {
			type: 'object',
			required: ['computer', 'task'],
			properties: {
				computer: text(`Computer name, one of: ${names}`),
				task: text('Exactly what to do there and what to report back'),
			},
		},
	};
}

/**
 * Whether a team tool is open to a bot at this depth: delegation ends at the deepest level, only
 * the lead in the user's own turn changes the team or holds a discussion, and only a turn the
 * user started sends work to another computer.
 */
export function teamToolAllowed(name: string, lead: boolean, depth: number): boolean {
	switch (name) {
		case 'delegate':
			return depth < maxDelegationDepth;
		case 'create_bot':
		case 'update_bot':
		case 'team_discuss':
			return lead && depth === 0;
		case 'run_on_computer':
			return depth === 0;
	}
	return true;
}

/** The team tools of one model call, by the bot's place in the team and the delegation depth. */
export function teamToolsFor(lead: boolean, depth: number): ToolDefinition[] {
	const tools = [listBots];
	if (teamToolAllowed('delegate', lead, depth)) tools.push(delegate);
	if (teamToolAllowed('create_bot', lead, depth)) tools.push(createBot, updateBot, teamDiscuss());
	const computers = agentHooks.otherComputers();
	if (computers.length > 0 && teamToolAllowed('run_on_computer', lead, depth))
		tools.push(runOnComputer(computers.map((computer) => computer.name).join(', ')));
	return tools;
}

/** The bot's level, else the user's, else none (the server's default). */
export function levelFor(bot: Bot): string | undefined {
	if (typeof bot.aiLevel === 'string' && bot.aiLevel !== '') return bot.aiLevel;
	return settingsState.aiLevel !== '' ? settingsState.aiLevel : undefined;
}

/** Writes the schedule inputs of a create_bot or update_bot call into the bot's schedule. */
export function applyScheduleFields(input: Record<string, unknown>, bot: Bot): void {
	const time = input.schedule_time;
	const clock = typeof time === 'string' ? /^(\d{1,2}):(\d{2})$/.exec(time) : null;
	if (clock) bot.schedule.time = `${clock[1]!.padStart(2, '0')}:${clock[2]}`;
	const days = input.schedule_days;
	if (Array.isArray(days) && days.length > 0)
		bot.schedule.weekdays = days.filter(
			(day): day is number => typeof day === 'number' && day >= 0 && day <= 6,
		);
	const task = input.schedule_task;
	if (typeof task === 'string' && task !== '') {
		bot.schedule.task = task;
		bot.schedule.enabled = true;
	}
}

/** Diacritics removed, ð → d, þ → th, æ → ae, then lower case (capitals are only lower-cased). */
export function normalizeForIntent(text: string): string {
	return text
		.normalize('NFD')
		.replace(/\p{Diacritic}/gu, '')
		.replace(/ð/g, 'd')
		.replace(/þ/g, 'th')
		.replace(/æ/g, 'ae')
		.toLowerCase();
}

const icelandicImperative =
	/\b(opn\w*|smelltu|yttu|gerdu|fardu|sendu|skrifadu|fylltu|kladadu|klaradu|haltu afram|spiladu|lagadu|bokadu|settu|faerdu|hladdu|saektu|eyddu|breyttu|stilltu|keyrdu|stjornadu|taktu yfir|veldu|afritadu|limdu|lokadu|prentadu|vistadu|budu til|skradu|uppfaerdu|skrunadu|dragdu)\b/;
const icelandicRequest =
	/\b(viltu|geturdu|gaetirdu|mattu|vinsamlegast)\b.{0,40}\b(opna|senda|sent|gera|gert|fara|farid|setja|sett|spila|laga|lagad|boka|klara|klarad|loka|vista|velja|breyta|eyda|keyra|stilla|hlada|saekja|faera|skrifa|fylla|smella|yta|skra|uppfaera|bua til|taka yfir|halda afram|stjorna)\b/;
const englishImperative =
	/(^|[.!?]\s+|\b(please|can you|could you|would you|will you|go ahead and|then|and)\s+)(open|click|press|tap|go to|navigate to|send|type|write|fill in|fill out|finish|complete|continue|play|fix|book|set up|move|upload|download|delete|remove|change|configure|run|control|take over|select|copy|paste|close|print|save|create|install|log in|sign in|submit|scroll|drag|launch|start)\b/;

/** Whether a message asks for an action (opening, sending, clicking…) rather than a question. */
export function asksForAction(text: string): boolean {
	const t = normalizeForIntent(text);
	return (
		icelandicImperative.test(t) || icelandicRequest.test(t) || englishImperative.test(t.trim())
	);
}
