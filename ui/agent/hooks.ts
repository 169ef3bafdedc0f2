// What the agent loop uses of parts of the page that plug in from outside this folder: the other
// computers, the team tools and read-aloud. Until a part registers itself, its
// defaults answer: no other computer, and a tool result saying the tool isn't available.
import type { Bot } from '../stores';
import type { ToolOutcome } from './catalogue';
import type { ChatLine } from './chat-line';

export interface OtherComputer {
	id: string;
	name: string;
}

/** A model's call of one tool, as its reply holds it. */
export interface ToolCall {
	type: 'tool_use';
	id: string;
	name: string;
	input: Record<string, unknown>;
	toolset_name?: string;
}

/** What a team tool gets from the turn that calls it. */
export interface TeamCallContext {
	bot: Bot;
	depth: number;
	allowAct: boolean;
	signal: AbortSignal;
	/** Adds an info line to the calling chat. */
	info(text: string, extra?: Partial<ChatLine>): void;
	/** Adds a line of another speaker (a computer's relayed answer) to the calling chat. */
	relay(role: 'assistant' | 'info', text: string, extra?: Partial<ChatLine>): void;
}

export interface AgentHooks {
	/** The user's other computers online now. */
	otherComputers(): OtherComputer[];
	/** This computer's name, "" while unknown. */
	computerName(): string;
	runTeamTool(call: ToolCall, context: TeamCallContext): Promise<ToolOutcome>;
	speakAloud(text: string, bot: Bot): Promise<void>;
	/** The emergency stop's key as the user presses it, or null while the desktop keeps it. */
	stopKey(): string | null;
}

const unavailable = (name: string): ToolOutcome => ({
	content: `Error: ${name} isn't available in this version of Tolvy.`,
	isError: true,
});

export const agentHooks: AgentHooks = {
	otherComputers: () => [],
	computerName: () => '',
	runTeamTool: async (call) => unavailable(call.name),
	speakAloud: async () => {},
	stopKey: () => null,
};

/** Plugs a part of the page into the agent loop. */
export function setAgentHooks(hooks: Partial<AgentHooks>): void {
	Object.assign(agentHooks, hooks);
}
