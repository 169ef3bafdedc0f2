// The agent: the tools a model call offers and runs, the system prompt, the control gate, and
// each bot's chat session with its loop.
export {
	computerToolset,
	googleServiceOf,
	googleTools,
	isGoogleTool,
	toolLabel,
	toolsFor,
	type ContentBlock,
	type ToolDefinition,
	type ToolEntry,
	type ToolOutcome,
} from './catalogue';
export {
	cutText,
	firstUnits,
	formatClock,
	formatStamp,
	jpegBlock,
	nowInWords,
	parseToolTime,
	toIsoTime,
} from './text';
export { lastScreens, runHttpRequest, runLocalTool, runSshTool, screenBlocks } from './local-tools';
export { runGoogleTool } from './google';
export { buildSystemPrompt, SILENT_MARKER, type Purpose } from './prompt';
export {
	applyScheduleFields,
	asksForAction,
	levelFor,
	maxDelegationDepth,
	normalizeForIntent,
	notAskedToAct,
	teamToolsFor,
} from './team';
export {
	acquireControl,
	askUnlessStopped,
	controlState,
	releaseControl,
	runComputerActions,
	stopKeys,
} from './control.svelte';
export {
	agentHooks,
	setAgentHooks,
	type AgentHooks,
	type OtherComputer,
	type TeamCallContext,
	type ToolCall,
} from './hooks';
export {
	attachmentBlocks,
	chatResetAt,
	ChatSession,
	controlRefused,
	runningSessions,
	sessionFor,
	stopAllSessions,
	temporarySession,
	type Attachment,
	type AskOptions,
	type ChatFile,
	type ChatLine,
	type ModelMessage,
	type SupportRecord,
} from './session.svelte';
