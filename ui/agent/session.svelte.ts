// One chat per bot: the lines the user sees, the conversation as the model sees it, and `ask`,
// the loop that turns a request into model calls, tool calls and an answer.
import { errorText, isRecord, nativeBridge, uiText } from '../bridge';
import { mcpServerList, type McpServerList } from '../connections';
import { serverApi, ServerError } from '../server';
import { type Bot, isAdmin, mainBot, newId, settingsState } from '../stores';
import { toolLabel, toolsFor, type ContentBlock, type ToolOutcome } from './catalogue';
import type { ChatLine } from './chat-line';
import { acquireControl, controlState, releaseControl, runComputerActions } from './control.svelte';
import { agentHooks, type ToolCall } from './hooks';
import { runLocalTool, screenBlocks } from './local-tools';
import { buildSystemPrompt, SILENT_MARKER, type Purpose } from './prompt';
import {
	asksForAction,
	levelFor,
	normalizeForIntent,
	notAskedToAct,
	teamToolAllowed,
	teamToolsFor,
} from './team';
import { firstUnits, nowInWords } from './text';

export type { ChatLine, SupportRecord } from './chat-line';

export interface Attachment {
	name: string;
	kind: 'image' | 'pdf' | 'text';
	mediaType: string;
	data: string;
	thumb?: string;
}

export interface ModelMessage {
	role: 'user' | 'assistant';
	content: ContentBlock[];
}

export interface ChatFile {
	lines: ChatLine[];
	history: ModelMessage[];
	/** When the conversation began (its last reset), milliseconds since 1970; none for never. */
	resetAt?: number;
}

/** The time a chat file's conversation began; 0 when it was never reset. */
export function chatResetAt(file: unknown): number {
	const value = isRecord(file) ? file.resetAt : undefined;
	return typeof value === 'number' && Number.isFinite(value) && value > 0 ? value : 0;
}

export interface AskOptions {
	mode?: Purpose;
	attachments?: Attachment[];
	shown?: string;
	allowAct?: boolean;
	silentEcho?: boolean;
	spoken?: boolean;
	attachScreen?: boolean;
	/** The echo of the request stays on this computer (a task another computer sent). */
	localEcho?: boolean;
}

interface Queued {
	text: string;
	attachments: Attachment[];
}

const MAX_MODEL_CALLS = 40;
const KEPT_IMAGES = 3;
const SCREEN_BUDGET = 3_000;
const SAVED_LINES = 500;
const SAVE_DELAY_MS = 500;
/**
 * The weight of history sent with each call, in characters of JSON with each image or document
 * counted as a fixed share: about the model's context. Older whole turns go first.
 */
const HISTORY_WEIGHT = 600_000;
const MEDIA_WEIGHT = 6_000;

/** R2: computer actions after the user or the system said no. */
export const controlRefused =
	"The user did not allow mouse and keyboard control this time (or Accessibility permission is missing). Don't try computer actions again in this turn; do what you can another way or tell the user.";
const NOT_RUN = 'Not run: the user stopped this turn.';
const TEAM_TOOLS = new Set([
	'delegate',
	'team_discuss',
	'run_on_computer',
	'list_bots',
	'create_bot',
	'update_bot',
]);

/** The content blocks of attachments, one each, in order. */
export function attachmentBlocks(attachments: Attachment[]): ContentBlock[] {
	return attachments.map((attachment) => {
		if (attachment.kind === 'image') {
			return {
				type: 'image',
				source: { type: 'base64', media_type: attachment.mediaType, data: attachment.data },
			};
		}
		if (attachment.kind === 'pdf') {
			return {
				type: 'document',
				source: { type: 'base64', media_type: 'application/pdf', data: attachment.data },
				title: attachment.name,
			};
		}
		return { type: 'text', text: `Attached file “${attachment.name}”:\n${attachment.data}` };
	});
}

/** Image and document blocks, at any depth, replaced by a short text for the chat file. */
function fileBlocks(blocks: ContentBlock[]): ContentBlock[] {
	return blocks.map((block) => {
		if (block.type === 'image') return { type: 'text', text: '(image)' };
		if (block.type === 'document') return { type: 'text', text: '(document)' };
		if (block.type === 'tool_result' && Array.isArray(block.content))
			return { ...block, content: fileBlocks(block.content as ContentBlock[]) };
		return block;
	});
}

// Messages change only when trimImages replaces an image, which drops the message's entry.
const weights = new WeakMap<ModelMessage, number>();

function weight(message: ModelMessage): number {
	const known = weights.get(message);
	if (known !== undefined) return known;
	let media = 0;
	const text = JSON.stringify(message, (key, value: unknown) => {
		if (key === 'source' && isRecord(value)) {
			media += MEDIA_WEIGHT;
			return undefined;
		}
		return value;
	});
	weights.set(message, text.length + media);
	return text.length + media;
}

/** A user message that starts a turn: one that answers no tool call. */
function startsTurn(message: ModelMessage): boolean {
	return (
		message.role === 'user' &&
		!(
			Array.isArray(message.content) &&
			message.content.some((block) => block.type === 'tool_result')
		)
	);
}

const callIds = (
	message: ModelMessage | undefined,
	type: 'tool_use' | 'tool_result',
): Set<unknown> =>
	new Set(
		message && Array.isArray(message.content)
			? message.content
					.filter((block) => isRecord(block) && block.type === type)
					.map((block) => (type === 'tool_use' ? block.id : block.tool_use_id))
			: [],
	);

/**
 * The history as the model takes it, whatever wrote it (a turn cut short, a chat file of
 * another computer or version): it begins with a request of the user, each tool result answers
 * a call of the message just before, and each call has its result in the message just after.
 * Blocks that break this are dropped, and with them a user message left empty. Messages that
 * need no change are kept as they are.
 */
export function repairedHistory(history: unknown[]): ModelMessage[] {
	const messages = history.filter(
		(message): message is ModelMessage =>
			isRecord(message) &&
			(message.role === 'user' || message.role === 'assistant') &&
			(Array.isArray(message.content) || typeof message.content === 'string'),
	);
	const repaired: ModelMessage[] = [];
	messages.forEach((message, index) => {
		if (!Array.isArray(message.content)) {
			repaired.push(message);
			return;
		}
		const assistant = message.role === 'assistant';
		const partners = assistant
			? messages[index + 1]?.role === 'user'
				? callIds(messages[index + 1], 'tool_result')
				: new Set()
			: messages[index - 1]?.role === 'assistant'
				? callIds(messages[index - 1], 'tool_use')
				: new Set();
		const content = message.content.filter((block) => {
			if (assistant && block.type === 'tool_use') return partners.has(block.id);
			if (!assistant && block.type === 'tool_result') return partners.has(block.tool_use_id);
			return true;
		});
		if (content.length === message.content.length) repaired.push(message);
		else if (assistant)
			repaired.push({
				...message,
				content: content.length > 0 ? content : [{ type: 'text', text: '…' }],
			});
		else if (content.length > 0) repaired.push({ ...message, content });
	});
	const first = repaired.findIndex((message) => message.role === 'user');
	return first < 0 ? [] : repaired.slice(first);
}

/** The promise's value, or `stopped` once the signal fires first. */
function untilStopped<T>(promise: Promise<T>, signal: AbortSignal): Promise<T | typeof STOPPED> {
	if (signal.aborted) return Promise.resolve(STOPPED);
	return new Promise((resolve, reject) => {
		const onStop = () => resolve(STOPPED);
		signal.addEventListener('abort', onStop, { once: true });
		promise.then(
			(value) => {
				signal.removeEventListener('abort', onStop);
				resolve(value);
			},
			(error: unknown) => {
				signal.removeEventListener('abort', onStop);
				reject(error);
			},
		);
	});
}
const STOPPED = Symbol('stopped');

/** The tool calls of a reply that can be answered; anything else the model sent is kept as is. */
function replyBlocks(content: unknown): ContentBlock[] {
	if (!Array.isArray(content)) return [];
	return content.filter(
		(block): block is ContentBlock =>
			isRecord(block) &&
			typeof block.type === 'string' &&
			(block.type !== 'tool_use' ||
				(typeof block.id === 'string' && typeof block.name === 'string')),
	);
}

function toolResult(call: ToolCall, outcome: ToolOutcome): ContentBlock {
	const result: ContentBlock = {
		type: 'tool_result',
		tool_use_id: call.id,
		content: outcome.content,
	};
	if (outcome.isError) result.is_error = true;
	return result;
}

export const runningSessions = new Set<ChatSession>();
const sessions = new Map<string, ChatSession>();

export class ChatSession {
	readonly botId: string | null;
	lines = $state<ChatLine[]>([]);
	busy = $state(false);
	guidance = $state(false);
	inbox: Queued[] = [];
	stopRequested = false;
	lastAskTs = 0;
	allowAct = false;
	history: ModelMessage[] = [];
	/** When the conversation shown began: the time of its last reset, 0 for never. */
	resetAt = 0;
	depth = 0;
	onLine: ((line: ChatLine) => void) | undefined;
	saveTimer: ReturnType<typeof setTimeout> | undefined;
	#loading: Promise<void> = Promise.resolve();
	#stop: AbortController | null = null;
	// Counts the new conversations: a turn begun before the latest one leaves it untouched.
	#conversation = 0;
	// Lines another computer's copy brought that the model has not been told yet, and whether
	// they are a conversation begun there in place of the one the model knew.
	#untold = new Set<string>();
	#begunElsewhere = false;

	constructor(botId: string | null, onLine?: (line: ChatLine) => void) {
		this.botId = botId;
		this.onLine = onLine;
	}

	push(role: ChatLine['role'], text: string, extra: Partial<ChatLine> = {}): ChatLine {
		// A line that came by two roads (relayed live, then in a synced chat) shows once.
		const known = extra.id === undefined ? undefined : this.lines.find((l) => l.id === extra.id);
		if (known) return known;
		const origin = agentHooks.computerName();
		const line: ChatLine = {
			id: newId(),
			role,
			text,
			ts: Date.now(),
			...(origin ? { origin } : {}),
			...extra,
		};
		this.lines.push(line);
		this.onLine?.(line);
		this.scheduleSave();
		return line;
	}

	#info(english: string, icelandic = english, extra: Partial<ChatLine> = {}): void {
		this.push('info', uiText(english, icelandic), extra);
	}

	load(): Promise<void> {
		const id = this.botId;
		if (id === null) return this.#loading;
		const loading = nativeBridge.chatLoad(id).then((text) => {
			if (typeof text !== 'string') return;
			let file: unknown;
			try {
				file = JSON.parse(text);
			} catch {
				return;
			}
			if (!isRecord(file)) return;
			this.lines = Array.isArray(file.lines) ? (file.lines as ChatLine[]) : [];
			this.history = Array.isArray(file.history) ? repairedHistory(file.history) : [];
			this.resetAt = chatResetAt(file);
		});
		this.#loading = loading.catch(() => {});
		return loading;
	}

	/** Resolves once the chat file read by the last `load` is in. */
	whenLoaded(): Promise<void> {
		return this.#loading;
	}

	scheduleSave(): void {
		if (this.botId === null) return;
		clearTimeout(this.saveTimer);
		this.saveTimer = setTimeout(() => void this.save(), SAVE_DELAY_MS);
	}

	chatFile(): ChatFile {
		return {
			lines: $state.snapshot(this.lines).slice(-SAVED_LINES) as ChatLine[],
			history: this.history.map((message) => ({
				...message,
				content: Array.isArray(message.content) ? fileBlocks(message.content) : message.content,
			})),
			...(this.resetAt > 0 ? { resetAt: this.resetAt } : {}),
		};
	}

	/** Writes the chat file; not while a turn runs, unless `evenBusy` (its history is whole). */
	async save(evenBusy = false): Promise<void> {
		if (this.botId === null || (this.busy && !evenBusy)) return;
		clearTimeout(this.saveTimer);
		try {
			await nativeBridge.chatSave(this.botId, JSON.stringify(this.chatFile()));
		} catch {
			// The next save writes the whole chat again.
		}
	}

	/**
	 * Starts a new conversation. A turn under way is stopped, and nothing it still does (its
	 * results, lines, errors or queued messages) reaches the new one.
	 */
	async reset(): Promise<void> {
		this.#replaceConversation(Math.max(Date.now(), this.resetAt + 1));
		this.lines = [];
		// Written at once: the stopped turn may still be in a tool, but adds nothing.
		await this.save(true);
	}

	#replaceConversation(resetAt: number): void {
		this.stop();
		this.#conversation += 1;
		this.history = [];
		this.resetAt = resetAt;
		this.#untold.clear();
		this.#begunElsewhere = false;
	}

	/**
	 * Shows the lines of this chat merged with another computer's copy, which began its
	 * conversation at `resetAt`. A conversation begun there after this one began replaces this
	 * one as a reset here would: a turn under way stops and the history goes with the lines it
	 * was about. Lines the window did not show before are told to the model at its next turn.
	 */
	takeMerged(lines: ChatLine[], resetAt: number): void {
		const shown = new Set(this.lines.map((line) => line.id));
		if (resetAt > this.resetAt) {
			this.#replaceConversation(resetAt);
			this.#begunElsewhere = true;
			shown.clear();
		}
		for (const line of lines) if (!shown.has(line.id)) this.#untold.add(line.id);
		this.lines = lines;
	}

	stop(): void {
		if (!this.busy) return;
		this.stopRequested = true;
		this.inbox = [];
		this.#stop?.abort();
	}

	/** Keeps the `keep` newest images of the history; older ones become a short text for good. */
	trimImages(keep: number): void {
		let seen = 0;
		let changed = false;
		const walk = (blocks: ContentBlock[]) => {
			for (let i = blocks.length - 1; i >= 0; i--) {
				const block = blocks[i]!;
				if (block.type === 'tool_result' && Array.isArray(block.content)) {
					walk(block.content as ContentBlock[]);
				} else if (block.type === 'image') {
					seen += 1;
					if (seen > keep) {
						blocks[i] = { type: 'text', text: '(older screenshot removed)' };
						changed = true;
					}
				}
			}
		};
		for (let i = this.history.length - 1; i >= 0; i--) {
			const message = this.history[i]!;
			if (!Array.isArray(message.content)) continue;
			changed = false;
			walk(message.content);
			if (changed) weights.delete(message);
		}
	}

	/**
	 * Drops the oldest whole turns while the history outweighs what one request may carry, never
	 * the turn that runs; a tool call always leaves with its result. Answers how many messages went.
	 */
	trimHistory(limit = HISTORY_WEIGHT): number {
		let total = this.history.reduce((sum, message) => sum + weight(message), 0);
		let cut = 0;
		while (total > limit) {
			let next = cut + 1;
			while (next < this.history.length && !startsTurn(this.history[next]!)) next++;
			if (next >= this.history.length) break;
			for (let i = cut; i < next; i++) total -= weight(this.history[i]!);
			cut = next;
		}
		if (cut > 0) this.history.splice(0, cut);
		return cut;
	}

	drainInbox(): ContentBlock[] {
		return this.#drain(this.inbox.splice(0));
	}

	#drain(queued: Queued[]): ContentBlock[] {
		const blocks: ContentBlock[] = [];
		for (const message of queued) {
			blocks.push(...attachmentBlocks(message.attachments), {
				type: 'text',
				text: `[${nowInWords()}, the user added this while you were working — take it into account from now on]\n${message.text}`,
			});
		}
		return blocks;
	}

	flushInbox(bot: Bot, purpose: Purpose): void {
		if (this.busy || this.inbox.length === 0) return;
		const queued = this.inbox.splice(0);
		void this.ask(queued.map((message) => message.text).join('\n\n'), bot, {
			mode: purpose === 'ambient' ? 'ambient' : 'chat',
			attachments: queued.flatMap((message) => message.attachments),
			silentEcho: true,
		});
	}

	#userLine(text: string, attachments: Attachment[], local = false): void {
		const images = attachments.flatMap((attachment) =>
			attachment.thumb ? [attachment.thumb] : [],
		);
		const files = attachments
			.filter((attachment) => !attachment.thumb)
			.map((attachment) => attachment.name);
		this.push('user', text, {
			...(images.length > 0 ? { images } : {}),
			...(files.length > 0 ? { files } : {}),
			...(local ? { local } : {}),
		});
	}

	/** One turn; the answer, or null when there is none. Never throws. */
	async ask(text: string, bot: Bot, options: AskOptions = {}): Promise<string | null> {
		const request = text.trim();
		const purpose: Purpose = options.mode ?? 'chat';
		const attachments = options.attachments ?? [];
		if (request === '') return null;
		if (this.busy) {
			if (purpose === 'chat' || purpose === 'ambient') {
				this.#userLine(options.shown ?? request, attachments);
				this.inbox.push({ text: request, attachments });
			}
			return null;
		}
		this.busy = true;
		this.stopRequested = false;
		const stop = new AbortController();
		this.#stop = stop;
		this.allowAct =
			options.allowAct ??
			(asksForAction(request) &&
				(purpose !== 'ambient' ||
					normalizeForIntent(request).includes(normalizeForIntent(bot.name))));
		runningSessions.add(this);
		const conversation = this.#conversation;
		const replaced = () => this.#conversation !== conversation;
		let granted: boolean | undefined;
		const level = levelFor(bot);
		let mark = 0;
		// Messages taken from the inbox into this turn: a rollback hands them back.
		const drained: Queued[] = [];
		const rollBack = () => {
			this.history.length = Math.min(this.history.length, mark);
			if (drained.length > 0) this.inbox.unshift(...drained.splice(0));
		};
		try {
			// A load still under way would replace the history this turn adds to.
			await this.#loading;
			if (replaced()) return null;
			this.history = repairedHistory(this.history);
			if (!options.silentEcho)
				this.#userLine(options.shown ?? request, attachments, options.localEcho);
			mark = this.history.length;
			try {
				return await this.#turn(request, bot, purpose, options, stop.signal, {
					level,
					drained,
					granted: (value) => (granted = value),
					isGranted: () => granted,
					rollBack,
					shift: (removed) => (mark = Math.max(0, mark - removed)),
					replaced,
				});
			} catch (error) {
				if (replaced()) return null;
				rollBack();
				this.#failed(error, request, bot, purpose, level);
				return null;
			}
		} finally {
			runningSessions.delete(this);
			this.busy = false;
			this.#stop = null;
			if (granted) await releaseControl().catch(() => {});
			await this.save();
			if (this.inbox.length > 0) setTimeout(() => this.flushInbox(bot, purpose), 0);
		}
	}

	async #turn(
		request: string,
		bot: Bot,
		purpose: Purpose,
		options: AskOptions,
		signal: AbortSignal,
		turn: {
			level: string | undefined;
			drained: Queued[];
			granted(value: boolean): void;
			isGranted(): boolean | undefined;
			rollBack(): void;
			shift(removed: number): void;
			replaced(): boolean;
		},
	): Promise<string | null> {
		const content: ContentBlock[] = [];
		if (this.guidance || options.attachScreen) {
			try {
				content.push(...(await screenBlocks(SCREEN_BUDGET)));
			} catch (error) {
				if (turn.replaced()) return null;
				this.#info(
					`Couldn't capture the screen: ${errorText(error)}`,
					`Náði ekki mynd af skjánum: ${errorText(error)}`,
				);
			}
		}
		content.push(...attachmentBlocks(options.attachments ?? []));
		const here = agentHooks.computerName();
		const [untold, begunElsewhere] = [this.#untold, this.#begunElsewhere];
		this.#untold = new Set();
		this.#begunElsewhere = false;
		const relayed = (line: ChatLine) =>
			settingsState.chatView === 'all' &&
			line.origin &&
			line.origin !== here &&
			line.ts > this.lastAskTs;
		const elsewhere = this.lines.filter(
			(line) => line.role !== 'info' && (untold.has(line.id) || relayed(line)),
		);
		if (elsewhere.length > 0) {
			const said = elsewhere.map(
				(line) =>
					`${line.origin || here} · ${line.role === 'user' ? 'User' : 'Assistant'}: ${firstUnits(line.text, 800)}`,
			);
			const heading = begunElsewhere
				? "[A new conversation was started on the user's other computer; said in it so far]"
				: "[Said in this chat on the user's other computer since your last turn]";
			content.push({ type: 'text', text: `${heading}\n${said.join('\n')}` });
		}
		this.lastAskTs = Date.now();
		const tags = [nowInWords()];
		if (options.spoken) tags.push(purpose === 'ambient' ? 'heard in the room' : 'spoken');
		if (this.guidance) tags.push('guidance mode');
		content.push({ type: 'text', text: `[${tags.join(', ')}]\n${request}` });

		if (turn.replaced()) return null;
		this.history.push({ role: 'user', content });

		const lead = bot.id === mainBot().id && this.depth === 0;
		const mcp = await mcpServerList();

		for (let call = 0; call < MAX_MODEL_CALLS; call++) {
			if (turn.replaced()) return null;
			if (this.stopRequested) return this.#stopped();
			const sent = this.modelRequest(bot, purpose, lead, turn.level, mcp);
			turn.shift(sent.trimmed);
			const reply = await untilStopped(
				serverApi.claude<{ content?: unknown; stop_reason?: unknown }>(sent.request, signal),
				signal,
			);
			if (turn.replaced()) return null;
			if (reply === STOPPED || this.stopRequested) return this.#stopped();
			const answer = isRecord(reply) ? reply : {};
			const stopReason = answer.stop_reason;
			if (stopReason === 'refusal') {
				turn.rollBack();
				this.#info('Claude declined to answer this.', 'Claude vildi ekki svara þessu.');
				return null;
			}
			const blocks = replyBlocks(answer.content);
			const calls = blocks.filter((block) => block.type === 'tool_use') as unknown as ToolCall[];
			const toolRound = stopReason === 'tool_use' && calls.length > 0;
			// A call left without its result would make every later request of this chat fail.
			const kept = toolRound ? blocks : blocks.filter((block) => block.type !== 'tool_use');
			this.history.push({
				role: 'assistant',
				content: kept.length > 0 ? kept : [{ type: 'text', text: '…' }],
			});
			for (const block of blocks) {
				if (block.type === 'mcp_tool_use')
					this.push('info', `🧩 ${String(block.server_name ?? '')}: ${String(block.name ?? '')}`);
			}
			const replyText = blocks
				.filter((block) => block.type === 'text' && typeof block.text === 'string')
				.map((block) => block.text as string)
				.join('\n')
				.trim();

			if (toolRound) {
				if (replyText !== '') this.push('assistant', replyText);
				const results = await this.#toolRound(calls, bot, lead, signal, turn);
				if (turn.replaced()) return null;
				const inbox = this.inbox.splice(0);
				turn.drained.push(...inbox);
				this.history.push({ role: 'user', content: [...results, ...this.#drain(inbox)] });
				continue;
			}
			if (replyText.includes(SILENT_MARKER)) {
				this.#info('🤫 (stayed quiet)', '🤫 (svaraði ekki)');
				return null;
			}
			let final = replyText || '…';
			if (stopReason === 'max_tokens')
				final += `\n${uiText('(The answer was cut off.)', '(Svarið var skorið af.)')}`;
			this.push('assistant', final);
			if (settingsState.readAloud || (purpose === 'scheduled' && options.spoken)) {
				agentHooks.speakAloud(final, bot).catch(() => {});
			}
			return final;
		}
		this.#info('Stopped after too many steps in a row.', 'Hætti eftir of mörg skref í röð.');
		return null;
	}

	/**
	 * The request of one model call, after the history is trimmed to what may be sent; `trimmed`
	 * is how many old messages went.
	 */
	modelRequest(
		bot: Bot,
		purpose: Purpose,
		lead: boolean,
		level: string | undefined,
		mcp: McpServerList,
	): { request: Record<string, unknown>; trimmed: number } {
		this.trimImages(KEPT_IMAGES);
		const trimmed = this.trimHistory();
		return {
			trimmed,
			request: {
				system: buildSystemPrompt(bot, purpose, lead, this.allowAct),
				messages: this.history,
				level,
				tools: [...toolsFor(bot), ...teamToolsFor(lead, this.depth), ...mcp.tools],
				mcp_servers: mcp.servers,
				purpose,
			},
		};
	}

	#stopped(): null {
		this.#info('Stopped.', 'Stöðvað.');
		return null;
	}

	/** Answers every call of one reply, in the reply's order; after a stop the rest are not run. */
	async #toolRound(
		calls: ToolCall[],
		bot: Bot,
		lead: boolean,
		signal: AbortSignal,
		turn: {
			granted(value: boolean): void;
			isGranted(): boolean | undefined;
			replaced(): boolean;
		},
	): Promise<ContentBlock[]> {
		const results = new Map<string, ContentBlock>();
		const notRun = (call: ToolCall): ContentBlock => {
			const result = toolResult(call, { content: NOT_RUN, isError: true });
			if (call.toolset_name === 'computer') result.toolset_name = 'computer';
			return result;
		};
		const refuse = (call: ToolCall, text: string): ContentBlock => ({
			...toolResult(call, { content: text, isError: true }),
			toolset_name: 'computer',
		});
		const teamContext = {
			bot,
			depth: this.depth,
			allowAct: this.allowAct,
			signal,
			info: (text: string, extra?: Partial<ChatLine>) =>
				void (turn.replaced() || this.push('info', text, extra)),
			relay: (role: 'assistant' | 'info', text: string, extra?: Partial<ChatLine>) =>
				void (turn.replaced() || this.push(role, text, extra)),
		};
		const runTeam = async (call: ToolCall): Promise<ContentBlock> => {
			// What was offered is not all that may come back: the rules hold when the tool runs.
			if (!teamToolAllowed(call.name, lead, this.depth))
				return toolResult(call, {
					content: `Error: ${call.name} isn't available to ${bot.name} here.`,
					isError: true,
				});
			if (!isRecord(call.input))
				return toolResult(call, {
					content: 'Error: the tool input must be a JSON object.',
					isError: true,
				});
			return toolResult(call, await agentHooks.runTeamTool(call, teamContext));
		};

		const computer = calls.filter((call) => call.toolset_name === 'computer');
		if (computer.length > 0) {
			if (this.stopRequested) {
				for (const call of computer) results.set(call.id, notRun(call));
			} else if (!this.allowAct) {
				this.#info(
					"Blocked: Tolvy doesn't take control unless you ask it to do something.",
					'Stöðvað: Tolvy tekur ekki stjórn nema þú biðjir um aðgerð.',
				);
				for (const call of computer) results.set(call.id, refuse(call, notAskedToAct));
			} else {
				let granted = turn.isGranted();
				if (granted === undefined) {
					granted = await acquireControl(bot, signal);
					turn.granted(granted);
				}
				if (granted && !this.stopRequested) {
					this.push('info', `🖱 ${computer.map((call) => call.name).join(', ')}`);
					for (const result of await runComputerActions(computer))
						results.set(result.tool_use_id, result as unknown as ContentBlock);
				} else {
					for (const call of computer)
						results.set(call.id, this.stopRequested ? notRun(call) : refuse(call, controlRefused));
				}
			}
		}

		const delegates = calls.filter(
			(call) => call.toolset_name !== 'computer' && call.name === 'delegate',
		);
		if (delegates.length > 0) {
			const answers = await Promise.all(
				delegates.map((call) => (this.stopRequested ? notRun(call) : runTeam(call))),
			);
			delegates.forEach((call, index) => results.set(call.id, answers[index]!));
		}

		for (const call of calls) {
			if (results.has(call.id)) continue;
			if (this.stopRequested) {
				results.set(call.id, notRun(call));
			} else if (TEAM_TOOLS.has(call.name)) {
				results.set(call.id, await runTeam(call));
			} else if ((call.name === 'open_url' || call.name === 'open_app') && !this.allowAct) {
				results.set(call.id, toolResult(call, { content: notAskedToAct, isError: true }));
			} else {
				this.push('info', toolLabel(call.name, call.input));
				results.set(
					call.id,
					toolResult(call, await runLocalTool(call.name, call.input, bot, signal)),
				);
			}
		}
		return calls.map((call) => results.get(call.id)!);
	}

	#failed(
		error: unknown,
		request: string,
		bot: Bot,
		purpose: Purpose,
		level: string | undefined,
	): void {
		const message = errorText(error);
		const recentOf = (lines: ChatLine[]) =>
			lines.map((line) => `${line.role}: ${firstUnits(line.text, 300)}`);
		const base = {
			asked: firstUnits(request, 500),
			bot: bot.name,
			mode: purpose,
			level: level ?? 'default',
			acted: this.allowAct,
		};
		if (error instanceof ServerError && error.code === 'service_error') {
			const recent = recentOf(this.lines.slice(-12, -1));
			this.push('info', message, { support: { ...base, ref: error.ref, error: message, recent } });
			return;
		}
		const shown =
			isAdmin() ||
			(error instanceof ServerError && (error.code === 'offline' || error.code === 'not_deployed'))
				? message
				: uiText(
						'Something went wrong. Try again, or send it to support.',
						'Eitthvað fór úrskeiðis. Reyndu aftur eða sendu þetta á þjónustu.',
					);
		const recent = recentOf(this.lines.slice(-12));
		this.push('info', shown, { support: { ...base, ref: '', error: message, recent } });
	}
}

/** The bot's session, made and loading on first use; it lives as long as the page. */
export function sessionFor(bot: Bot): ChatSession {
	let session = sessions.get(bot.id);
	if (!session) {
		session = new ChatSession(bot.id);
		sessions.set(bot.id, session);
		// A failing read reaches the UI log as an unhandled rejection; the chat starts empty.
		void session.load();
	}
	return session;
}

/** A session for a task while the bot's own one is busy: its lines go to that chat. */
export function temporarySession(target: ChatSession): ChatSession {
	return new ChatSession(null, (line) => {
		target.lines.push(line);
		target.scheduleSave();
	});
}

/** Stops every turn, temporary ones too, and any takeover of the mouse and keyboard. */
export function stopAllSessions(): void {
	for (const session of new Set([...sessions.values(), ...runningSessions])) session.stop();
	controlState.aborted = true;
}
