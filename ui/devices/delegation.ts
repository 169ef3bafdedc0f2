// What the team tools do: bots hand each other work, hold a two-round discussion, send a task to
// another of the user's computers, list the team, and are made or changed from the chat.
import { errorText, uiText } from '../bridge';
import { isIconName } from '../kit';
import {
	addBot,
	allBots,
	type Bot,
	type BotSchedule,
	colorFor,
	findBot,
	mainBot,
	makeBot,
	saveBots,
	team,
} from '../stores';
import {
	applyScheduleFields,
	askUnlessStopped,
	type ChatLine,
	type ChatSession,
	sessionFor,
	type TeamCallContext,
	temporarySession,
	type ToolCall,
	type ToolOutcome,
} from '../agent';
import { findComputer, otherComputers, sendRemoteTask, type LiveLine } from './devices.svelte';

/** How long a bot change waits for the user before it is refused by itself. */
const APPROVAL_TIMEOUT_MS = 120_000;
const MAX_DISCUSSANTS = 4;

const asText = (value: unknown): string =>
	typeof value === 'string' ? value : value === undefined || value === null ? '' : String(value);
const result = (content: string): ToolOutcome => ({ content });
const failure = (content: string): ToolOutcome => ({ content, isError: true });

/** Runs one turn of `bot` for another bot and answers its result; never throws. */
export async function runDelegated(
	bot: Bot,
	task: string,
	from: Bot,
	depth: number,
	allowAct = false,
): Promise<string> {
	const own = sessionFor(bot);
	const session = own.busy ? temporarySession(own) : own;
	session.depth = depth;
	try {
		const answer = await session.ask(`Task from ${from.name}: ${task}`, bot, {
			mode: 'delegated',
			allowAct,
			shown: `📨 ${uiText('Task from', 'Verk frá')} ${from.name}: ${task}`,
		});
		if (answer) return answer;
		const last = [...session.lines].reverse().find((line) => line.role !== 'user');
		return last?.text ?? `${bot.name} returned no answer.`;
	} finally {
		session.depth = 0;
	}
}

const SYMBOLS = /^\s*(?:[✦✎❝☀☑▶⌨]\uFE0E?\uFE0F?|\p{Extended_Pictographic}\uFE0F?)\s*/u;

/** The text without one leading symbol (an emoji or one of the chat's own marks). */
export function stripLeadingSymbol(text: string): string {
	const match = SYMBOLS.exec(text);
	return match ? text.slice(match[0].length) : text;
}

/**
 * Passes the new lines of a remote task on to the asking chat, each once. A relayed line keeps
 * the id and time of the other computer's line and stays on this computer, so that the synced
 * chats show each line once on each computer.
 */
export function liveRelay(
	relay: TeamCallContext['relay'] | ChatSession,
	computer: string,
): (lines: LiveLine[]) => void {
	const add =
		typeof relay === 'function'
			? relay
			: (role: 'assistant' | 'info', text: string, extra?: Partial<ChatLine>) =>
					void relay.push(role, text, extra);
	let relayed = 0;
	return (lines) => {
		for (const line of lines.slice(relayed)) {
			const extra: Partial<ChatLine> = { local: true };
			if (typeof line.id === 'string' && line.id !== '') extra.id = line.id;
			if (typeof line.ts === 'number') extra.ts = line.ts;
			if (line.role === 'assistant')
				add('assistant', `**${computer}:** ${asText(line.text)}`, extra);
			else if (line.role === 'info')
				add('info', `🖥 ${computer} · ${stripLeadingSymbol(asText(line.text))}`, extra);
		}
		relayed = Math.max(relayed, lines.length);
	};
}

function listBots(): ToolOutcome {
	const main = mainBot().id;
	return result(
		allBots()
			.map((bot) => {
				let line = `• ${bot.name}${bot.id === main ? ' (main)' : ''}: ${Array.from(bot.persona).slice(0, 160).join('')}`;
				if (bot.schedule.enabled) line += ` [schedule ${bot.schedule.time}: ${bot.schedule.task}]`;
				return line;
			})
			.join('\n'),
	);
}

async function delegate(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	const name = asText(call.input.bot);
	const target = findBot(name);
	if (!target) return failure(`No bot named ${name}. Use list_bots.`);
	const task = asText(call.input.task);
	context.info(`🤝 ${context.bot.name} → ${target.name}: ${task}`);
	return result(await runDelegated(target, task, context.bot, context.depth + 1, context.allowAct));
}

async function teamDiscuss(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	const question = asText(call.input.question);
	const asked = Array.isArray(call.input.bots) ? call.input.bots : [];
	const bots: Bot[] = [];
	for (const entry of asked) {
		const bot = findBot(asText(entry));
		if (bot && bot.id !== context.bot.id && !bots.includes(bot)) bots.push(bot);
	}
	bots.splice(MAX_DISCUSSANTS);
	if (bots.length < 2 || question.trim() === '')
		return failure(
			`Need a question and at least two other bots. Bots: ${allBots()
				.map((bot) => bot.name)
				.join(', ')}`,
		);
	context.info(
		`💬 ${uiText('Team discussion', 'Umræða teymis')}: ${bots.map((bot) => bot.name).join(', ')}`,
	);
	const ask = (bot: Bot, text: string) =>
		runDelegated(bot, text, context.bot, context.depth + 1, context.allowAct);
	const first = await Promise.all(
		bots.map((bot) =>
			ask(
				bot,
				`${question}\n\nAnswer from your own expertise as ${bot.name}. Be concrete; note anything others might miss.`,
			),
		),
	);
	let final = first;
	if (Number(call.input.rounds ?? 2) !== 1) {
		context.info(
			`💬 ${uiText('Round 2: the bots review each other', 'Umferð 2: bottarnir fara yfir svör hvers annars')}`,
		);
		final = await Promise.all(
			bots.map((bot, index) => {
				const others = bots
					.flatMap((other, at) => (at === index ? [] : [`— ${other.name}:\n${first[at]}`]))
					.join('\n\n');
				return ask(
					bot,
					`The question: ${question}\n\nYour first answer:\n${first[index]}\n\nThe other bots' answers:\n${others}\n\nPoint out flaws or gaps in the others' answers, take what's good, and give your improved final answer.`,
				);
			}),
		);
	}
	return result(
		`${bots.map((bot, index) => `— ${bot.name}:\n${final[index]}`).join('\n\n')}\n\nCombine these into one clear answer for the user; say where they disagreed if it matters.`,
	);
}

async function runOnComputer(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	const asked = asText(call.input.computer);
	const computer = findComputer(asked);
	if (!computer) {
		const online = otherComputers().map((entry) => entry.name);
		return failure(
			`No computer named “${asked}” is online. Online: ${online.length > 0 ? online.join(', ') : 'none'}.`,
		);
	}
	const task = asText(call.input.task);
	context.info(
		`🖥 ${uiText(`Sent to ${computer.name}`, `Sent á ${computer.name}`)}: ${Array.from(task).slice(0, 140).join('')}`,
		{ local: true },
	);
	try {
		const answer = await sendRemoteTask(
			computer.id,
			task,
			context.bot.name,
			liveRelay(context.relay, computer.name),
			context.signal,
		);
		return result(`${computer.name} replied:\n${answer}`);
	} catch (error) {
		return failure(errorText(error));
	}
}

/**
 * A bot that acts on its own every day, or new instructions for one, may come from text the model
 * read rather than from the user: the user says yes first, and nobody there means no.
 */
async function approved(context: TeamCallContext, title: string, text: string): Promise<boolean> {
	const answer = await askUnlessStopped(
		context.signal,
		title,
		text,
		[
			{ label: uiText('Allow', 'Leyfa'), value: 'yes', kind: 'primary' },
			{ label: uiText("Don't allow", 'Ekki leyfa'), value: 'no' },
		],
		APPROVAL_TIMEOUT_MS,
	);
	return answer === 'yes';
}

const NOT_APPROVED = "Not done: the user didn't approve this change.";

const scheduleWords = (schedule: BotSchedule) =>
	uiText(
		`It would run “${schedule.task}” at ${schedule.time} on its days.`,
		`Hann myndi keyra „${schedule.task}“ kl. ${schedule.time} á völdum dögum.`,
	);

async function createBot(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	const name = asText(call.input.name).trim();
	if (name === '') return result('Name missing.');
	const lower = name.toLowerCase();
	if (allBots().some((bot) => bot.name.toLowerCase() === lower))
		return result(`A bot named ${name} already exists. Use update_bot.`);
	const symbol = asText(call.input.symbol);
	const bot = makeBot(
		name,
		isIconName(symbol) ? symbol : 'sparkle',
		colorFor(name),
		asText(call.input.persona),
		asText(call.input.voice) === 'male' ? 'male' : 'female',
	);
	applyScheduleFields(call.input, bot);
	if (
		bot.schedule.enabled &&
		!(await approved(
			context,
			uiText(`New scheduled bot: ${name}`, `Nýr tímasettur botti: ${name}`),
			scheduleWords(bot.schedule),
		))
	)
		return result(NOT_APPROVED);
	addBot(bot);
	sessionFor(bot);
	context.info(uiText(`✨ New bot: ${name}`, `✨ Nýr botti: ${name}`));
	return result(
		`Created ${name}.${bot.schedule.enabled ? ` It runs at ${bot.schedule.time} on the chosen days.` : ''}`,
	);
}

async function updateBot(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	const lower = asText(call.input.name).toLowerCase();
	const bot = team.bots.find((entry) => entry.name.toLowerCase() === lower);
	if (!bot) return result("Bot not found (admin bots can't be changed).");
	// The changes are worked out on a copy, so a refusal leaves the bot as it was.
	const next: Bot = { ...bot, schedule: { ...bot.schedule, weekdays: [...bot.schedule.weekdays] } };
	const newName = asText(call.input.new_name);
	const persona = asText(call.input.persona);
	if (newName !== '') next.name = newName;
	if (persona !== '') next.persona = persona;
	applyScheduleFields(call.input, next);
	const enabled = call.input.schedule_enabled;
	if (typeof enabled === 'boolean') next.schedule.enabled = enabled && next.schedule.task !== '';
	const personaChanged = next.persona !== bot.persona;
	const scheduleChanged =
		next.schedule.enabled && JSON.stringify(next.schedule) !== JSON.stringify(bot.schedule);
	if (personaChanged || scheduleChanged) {
		const details = [
			personaChanged
				? uiText(`New instructions: ${next.persona}`, `Ný fyrirmæli: ${next.persona}`)
				: '',
			scheduleChanged ? scheduleWords(next.schedule) : '',
		].filter(Boolean);
		if (
			!(await approved(
				context,
				uiText(`Change ${bot.name}?`, `Breyta ${bot.name}?`),
				details.join('\n\n'),
			))
		)
			return result(NOT_APPROVED);
	}
	bot.name = next.name;
	bot.persona = next.persona;
	bot.schedule = next.schedule;
	saveBots();
	context.info(uiText(`✏️ Updated bot: ${bot.name}`, `✏️ Breytti botta: ${bot.name}`));
	return result(`Updated ${bot.name}.`);
}

/** The agent loop's handler of the team tools. */
export async function runTeamTool(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome> {
	switch (call.name) {
		case 'list_bots':
			return listBots();
		case 'delegate':
			return delegate(call, context);
		case 'team_discuss':
			return teamDiscuss(call, context);
		case 'run_on_computer':
			return runOnComputer(call, context);
		case 'create_bot':
			return createBot(call, context);
		case 'update_bot':
			return updateBot(call, context);
	}
	return failure(`Error: unknown tool ${call.name}.`);
}
