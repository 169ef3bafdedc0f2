// The control gate in front of the mouse and keyboard: the user's confirmation, the banner while
// any turn holds control, and one page-wide queue through which every computer action runs.
import { errorText, nativeBridge, uiText } from '../bridge';
import { answerSafely, askChoice, type Choice, dialogQueue } from '../kit';
import { type Bot, setSetting, settingsState } from '../stores';
import type { ContentBlock } from './catalogue';
import { agentHooks, type ToolCall } from './hooks';

export const controlState = $state({ count: 0, aborted: false });

const CONFIRM_TIMEOUT_MS = 120_000;

/**
 * Asks with a choice dialog; a stop of the turn (the signal) answers it with its safe last
 * choice, and a turn already stopped gets that answer without being asked.
 */
export async function askUnlessStopped(
	signal: AbortSignal | undefined,
	title: string,
	text: string,
	choices: Choice[],
	timeout: number,
): Promise<string> {
	const safe = choices[choices.length - 1]!.value;
	if (signal?.aborted) return safe;
	const answer = askChoice(title, text, choices, timeout);
	const dialog = dialogQueue.queue[dialogQueue.queue.length - 1];
	const onStop = () => {
		if (dialog) answerSafely(dialog);
	};
	signal?.addEventListener('abort', onStop, { once: true });
	try {
		return await answer;
	} finally {
		signal?.removeEventListener('abort', onStop);
	}
}

/** The key that stops a takeover, or null when pressing it would not reach Tolvy. */
export function stopKeys(): string | null {
	return agentHooks.stopKey();
}

/**
 * The gate: false when control is off, permission is missing or the user denies. With
 * confirmActions on every turn asks for itself, also while another turn holds control, so a
 * scheduled or delegated turn never takes the mouse on another turn's approval.
 */
export async function acquireControl(bot: Bot, signal?: AbortSignal): Promise<boolean> {
	if (!settingsState.allowControl) return false;
	const permissions = await nativeBridge.permissions();
	if (!permissions.accessibility) {
		await nativeBridge.requestPermission('accessibility');
		return false;
	}
	if (settingsState.confirmActions) {
		const name = bot.name;
		const keys = stopKeys();
		const answer = await askUnlessStopped(
			signal,
			uiText(`${name} wants to take control`, `${name} vill fá stjórn`),
			keys
				? uiText(
						`${name} wants to use the mouse and keyboard to finish what you asked. A red banner shows while it works, and ${keys} stops it.`,
						`${name} vill nota mús og lyklaborð til að klára það sem þú baðst um. Rauður borði sést á meðan og ${keys} stöðvar.`,
					)
				: uiText(
						`${name} wants to use the mouse and keyboard to finish what you asked. A red banner shows while it works, and the stop button in Tolvy's window stops it.`,
						`${name} vill nota mús og lyklaborð til að klára það sem þú baðst um. Rauður borði sést á meðan og stöðvunarhnappurinn í glugga Tolvy stöðvar.`,
					),
			[
				{ label: uiText('Allow', 'Leyfa'), value: 'allow', kind: 'primary' },
				{ label: uiText('Always allow', 'Leyfa alltaf'), value: 'always' },
				{ label: uiText('Deny', 'Hafna'), value: 'deny' },
			],
			CONFIRM_TIMEOUT_MS,
		);
		if (answer === 'deny') return false;
		if (answer === 'always') setSetting('confirmActions', false);
	}
	controlState.count += 1;
	if (controlState.count === 1) {
		controlState.aborted = false;
		const keys = stopKeys();
		try {
			await nativeBridge.overlay(
				keys
					? uiText(
							`${bot.name} is controlling the computer · ${keys} stops`,
							`${bot.name} stjórnar tölvunni · ${keys} stöðvar`,
						)
					: uiText(`${bot.name} is controlling the computer`, `${bot.name} stjórnar tölvunni`),
			);
		} catch {
			// The banner is a notice; control works without it.
		}
	}
	return true;
}

export async function releaseControl(): Promise<void> {
	controlState.count = Math.max(0, controlState.count - 1);
	if (controlState.count > 0) return;
	try {
		await nativeBridge.overlay(null);
	} catch {
		// Nothing to undo when the banner is already gone.
	}
}

export interface ComputerResult {
	type: 'tool_result';
	tool_use_id: string;
	toolset_name: 'computer';
	content: string | ContentBlock[];
	is_error?: boolean;
}

let actionChain: Promise<unknown> = Promise.resolve();

async function runBatch(calls: ToolCall[]): Promise<ComputerResult[]> {
	const results: ComputerResult[] = [];
	let failed = false;
	for (const call of calls) {
		const result: ComputerResult = {
			type: 'tool_result',
			tool_use_id: call.id,
			toolset_name: 'computer',
			content: '',
		};
		if (controlState.aborted) {
			result.content = 'The user stopped the takeover.';
			result.is_error = true;
		} else if (failed) {
			result.content = 'Not executed: an earlier computer action in this turn failed.';
			result.is_error = true;
		} else {
			try {
				const input =
					call.input && typeof call.input === 'object' && !Array.isArray(call.input)
						? call.input
						: {};
				result.content = (await nativeBridge.computer(call.name, input)) as string | ContentBlock[];
			} catch (error) {
				result.content = `Error: ${errorText(error)}`;
				result.is_error = true;
				failed = true;
			}
		}
		results.push(result);
	}
	return results;
}

/** Runs one batch after every batch queued before it, whatever became of those. */
export function runComputerActions(calls: ToolCall[]): Promise<ComputerResult[]> {
	const job = actionChain.then(
		() => runBatch(calls),
		() => runBatch(calls),
	);
	actionChain = job.catch(() => {});
	return job;
}
