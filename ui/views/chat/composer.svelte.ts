// What the user is about to send in one chat view: the draft, the attachments waiting, the last
// refusal, and the drop zone. A fresh one comes with every view, so a switch of bots drops them.
import { errorText, uiText } from '../../bridge';
import type { Attachment, ChatSession } from '../../agent';
import { type Bot, setRecorderSetting, settingsState } from '../../stores';
import { guidanceState, startGuidance, stopGuidance } from '../../voice';
import { liveRelay, type OnlineComputer, otherComputers, sendRemoteTask } from '../../devices';
import { addAttachments, readAttachment } from './attachments';

export class ComposerState {
	draft = $state('');
	pending = $state<Attachment[]>([]);
	attachError = $state('');
	dragging = $state(false);
	/** The id of the computer chosen under "Work on"; empty for this computer. */
	workOn = $state('');
	readonly bot: Bot;
	readonly chat: ChatSession;
	read: (file: File) => Promise<Attachment>;

	constructor(bot: Bot, chat: ChatSession, read = readAttachment) {
		this.bot = bot;
		this.chat = chat;
		this.read = read;
	}

	get empty(): boolean {
		return this.draft.trim() === '' && this.pending.length === 0;
	}

	/** The stop button takes the send button's place while the bot works and nothing is typed. */
	get showStop(): boolean {
		return this.chat.busy && this.empty;
	}

	send(text: string = this.draft): void {
		const trimmed = text.trim();
		if (trimmed === '' && this.pending.length === 0) return;
		// A chosen computer that has gone offline no longer takes the message: this one does.
		const computer = this.workOnComputer;
		if (computer && trimmed !== '') {
			// The attachments stay here for a message to this computer's bot.
			this.draft = '';
			void this.sendToComputer(computer, trimmed);
			return;
		}
		const attachments = this.pending;
		this.draft = '';
		this.pending = [];
		this.attachError = '';
		// ask reports its own failures in the conversation.
		void this.chat.ask(trimmed || uiText('Take a look at this.', 'Skoðaðu þetta.'), this.bot, {
			attachments: $state.snapshot(attachments) as Attachment[],
			shown: trimmed || ' ',
		});
	}

	/** The chosen computer does the work; its live lines and answer come into this chat. */
	async sendToComputer(computer: OnlineComputer, text: string): Promise<void> {
		// The request and what comes back stay on this computer: the other one has its own lines
		// of the task, which sync brings here under their own ids.
		const local = { local: true };
		this.chat.push('user', text, local);
		this.chat.push(
			'info',
			'🖥 ' +
				uiText(
					`Sent to ${computer.name}. You'll see the work there live here.`,
					`Sent á ${computer.name}. Þú sérð vinnuna þar jafnóðum hér.`,
				),
			local,
		);
		const relay = liveRelay(this.chat, computer.name);
		let lastSeen = '';
		try {
			const answer = await sendRemoteTask(computer.id, text, this.bot.name, (lines) => {
				relay(lines);
				const last = lines.filter((line) => line.role === 'assistant').at(-1);
				if (last) lastSeen = last.text;
			});
			if (answer.trim() !== '' && answer.trim() !== lastSeen.trim()) {
				this.chat.push('assistant', `**${computer.name}:** ${answer}`, local);
			}
		} catch (failure) {
			const message = errorText(failure);
			this.chat.push('info', `${computer.name}: ${message}`, local);
		}
	}

	/** The computer chosen under "Work on", while it is online. */
	get workOnComputer(): OnlineComputer | undefined {
		return this.workOn === '' ? undefined : otherComputers().find((c) => c.id === this.workOn);
	}

	/** A chosen computer that went offline gives the work back to this one. */
	keepWorkOnOnline(): void {
		if (this.workOn !== '' && !this.workOnComputer) this.workOn = '';
	}

	async add(files: Iterable<File>): Promise<void> {
		this.attachError = '';
		const refused = await addAttachments(this.pending, files, this.read);
		if (refused) this.attachError = refused;
	}

	remove(index: number): void {
		this.pending.splice(index, 1);
	}

	/** The compass: guidance on the draft, or on the last thing the user asked; off while it runs. */
	toggleGuidance(): void {
		if (guidanceState.task !== null) {
			void stopGuidance();
			return;
		}
		const asked = [...this.chat.lines]
			.reverse()
			.find((line) => line.role === 'user' && line.text.trim().length > 3);
		const task = this.draft.trim() || asked?.text || '';
		if (task === '') {
			this.chat.push(
				'info',
				uiText(
					'Write what you want to do (or ask it in the chat), then press the compass for step-by-step guidance.',
					'Skrifaðu hvað þú vilt gera (eða spurðu í spjallinu) og ýttu svo á áttavitann til að fá leiðsögn skref fyrir skref.',
				),
			);
			return;
		}
		this.draft = '';
		void startGuidance(task, this.bot, this.chat);
	}
}

/** Screen memory on or off, pushed to the recorder at once. */
export function toggleMemory(): void {
	setRecorderSetting('recording', !settingsState.recording);
}
