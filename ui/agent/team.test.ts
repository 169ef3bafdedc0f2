// The team tools a call offers and the control gate in front of the mouse and keyboard.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { answerDialog, dialogQueue } from '../kit';
import { makeBot, settingsState } from '../stores';
import { installFakeShell, type FakeShell } from '../test/fake-shell';
import { acquireControl, controlState, releaseControl, runComputerActions } from './control.svelte';
import { setAgentHooks, type ToolCall } from './hooks';
import { applyScheduleFields, asksForAction, levelFor, teamToolsFor } from './team';

const names = (lead: boolean, depth: number) => teamToolsFor(lead, depth).map((tool) => tool.name);

describe('team tools', () => {
	afterEach(() => setAgentHooks({ otherComputers: () => [] }));

	it.each([
		[true, 0, false, ['list_bots', 'delegate', 'create_bot', 'update_bot', 'team_discuss']],
		[
			true,
			0,
			true,
			['list_bots', 'delegate', 'create_bot', 'update_bot', 'team_discuss', 'run_on_computer'],
		],
		[false, 0, false, ['list_bots', 'delegate']],
		[false, 0, true, ['list_bots', 'delegate', 'run_on_computer']],
		[true, 1, true, ['list_bots', 'delegate']],
		[false, 2, true, ['list_bots']],
	])('lead %s at depth %i, other computer %s', (lead, depth, other, expected) => {
		setAgentHooks({ otherComputers: () => (other ? [{ id: 'd1', name: 'Desk' }] : []) });
		expect(names(lead, depth)).toEqual(expected);
	});

	it('keeps each schema key order and fills the names in at call time', () => {
		setAgentHooks({
			otherComputers: () => [
				{ id: 'd1', name: 'Desk' },
				{ id: 'd2', name: 'Lap' },
			],
		});
		const tools = Object.fromEntries(
			teamToolsFor(true, 0).map((tool) => [tool.name, tool.input_schema]),
		);
		expect(Object.keys(tools.list_bots!)).toEqual(['type', 'properties']);
		expect(Object.keys(tools.delegate!)).toEqual(['type', 'properties', 'required']);
		for (const name of ['create_bot', 'update_bot', 'team_discuss', 'run_on_computer'])
			expect(Object.keys(tools[name]!)).toEqual(['type', 'required', 'properties']);
		expect(tools.run_on_computer!.properties.computer!.description).toBe(
			'Computer name, one of: Desk, Lap',
		);
		expect(Object.keys(tools.create_bot!.properties)).toEqual([
			'name',
			'persona',
			'symbol',
			'voice',
			'schedule_time',
			'schedule_days',
			'schedule_task',
		]);
		expect(tools.update_bot!.properties.schedule_days).toEqual({
			type: 'array',
			items: { type: 'integer' },
		});
	});

	it.each([
		['Opnaðu Gmail', true],
		['Geturðu sent póstinn?', true],
		['Can you open Spotify', true],
		['Please send the report', true],
		['What did I open yesterday?', false],
		['GERÐU ÞETTA', false],
		['gerðu þetta', true],
		['Hvað var ég að gera í gær?', false],
		['  open the mail  ', true],
		['It works. Then click save', true],
	])('asksForAction(%j) is %s', (text, expected) => {
		expect(asksForAction(text)).toBe(expected);
	});

	it.each([
		[{ schedule_time: '7:05' }, { time: '07:05' }],
		[{ schedule_time: '7.05' }, { time: '08:00' }],
		[{ schedule_days: [1, 9] }, { weekdays: [1] }],
		[{ schedule_days: [] }, { weekdays: [1, 2, 3, 4, 5] }],
		[{ schedule_task: 'Read mail' }, { task: 'Read mail', enabled: true }],
		[{ schedule_task: '' }, { task: '', enabled: false }],
	])('applyScheduleFields %j', (input, fields) => {
		const bot = makeBot('B', 'bot', '#0a84ff', '');
		applyScheduleFields(input, bot);
		expect(bot.schedule).toMatchObject(fields);
	});

	it('asks for the bot level, else the user level, else none', () => {
		const bot = makeBot('B', 'bot', '#0a84ff', '');
		settingsState.aiLevel = '';
		expect(levelFor(bot)).toBeUndefined();
		settingsState.aiLevel = 'fast';
		expect(levelFor(bot)).toBe('fast');
		expect(levelFor({ ...bot, aiLevel: 'best' })).toBe('best');
		settingsState.aiLevel = '';
	});
});

describe('control gate', () => {
	let shell: FakeShell;
	const bot = makeBot('Ari', 'bot', '#0a84ff', '');
	const overlays = () => shell.argsOf('overlay').map((args) => args.text);

	beforeEach(() => {
		shell = installFakeShell();
		shell.answer('permissions', { screen: true, accessibility: true, microphone: true });
		settingsState.allowControl = true;
		settingsState.confirmActions = false;
		controlState.count = 0;
		controlState.aborted = false;
		dialogQueue.queue = [];
		setAgentHooks({ stopKey: () => 'Alt+Esc' });
	});
	afterEach(() => {
		vi.useRealTimers();
		setAgentHooks({ stopKey: () => null });
	});

	it('answers false with control off or without permission, and asks nothing', async () => {
		settingsState.allowControl = false;
		expect(await acquireControl(bot)).toBe(false);
		settingsState.allowControl = true;
		shell.answer('permissions', { screen: true, accessibility: false, microphone: true });
		expect(await acquireControl(bot)).toBe(false);
		expect(shell.argsOf('permission_request')).toEqual([{ kind: 'accessibility' }]);
		expect(overlays()).toEqual([]);
		expect(controlState.count).toBe(0);
	});

	it('asks every turn while confirmations are on, and keeps one banner for all holders', async () => {
		settingsState.confirmActions = true;
		const first = acquireControl(bot);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		expect(dialogQueue.queue[0]!.title).toBe('Ari wants to take control');
		expect(dialogQueue.queue[0]!.text).toContain('Alt+Esc stops it');
		answerDialog(dialogQueue.queue[0]!, 'allow');
		expect(await first).toBe(true);

		const second = acquireControl(makeBot('Bea', 'bot', '#0a84ff', ''));
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		answerDialog(dialogQueue.queue[0]!, 'always');
		expect(await second).toBe(true);
		expect(settingsState.confirmActions).toBe(false);
		expect(controlState.count).toBe(2);
		expect(overlays()).toEqual(['Ari is controlling the computer · Alt+Esc stops']);

		await releaseControl();
		expect(overlays()).toHaveLength(1);
		await releaseControl();
		expect(overlays()).toEqual(['Ari is controlling the computer · Alt+Esc stops', null]);
		expect(controlState.count).toBe(0);
	});

	it('promises no stop key the desktop kept for itself', async () => {
		setAgentHooks({ stopKey: () => null });
		settingsState.confirmActions = true;
		const asked = acquireControl(bot);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		expect(dialogQueue.queue[0]!.text).not.toContain('Esc');
		expect(dialogQueue.queue[0]!.text).toContain("the stop button in Tolvy's window stops it");
		answerDialog(dialogQueue.queue[0]!, 'allow');
		expect(await asked).toBe(true);
		expect(overlays()).toEqual(['Ari is controlling the computer']);
		await releaseControl();
	});

	it('denies by itself after two minutes, and at once when the turn stops', async () => {
		settingsState.confirmActions = true;
		vi.useFakeTimers();
		const waited = acquireControl(bot);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		await vi.advanceTimersByTimeAsync(120_000);
		expect(await waited).toBe(false);

		const stop = new AbortController();
		const stopped = acquireControl(bot, stop.signal);
		await vi.waitFor(() => expect(dialogQueue.queue).toHaveLength(1));
		stop.abort();
		expect(await stopped).toBe(false);
		expect(dialogQueue.queue).toHaveLength(0);
		expect(controlState.count).toBe(0);
	});

	const call = (id: string, name = 'left_click'): ToolCall => ({
		type: 'tool_use',
		id,
		name,
		input: {},
		toolset_name: 'computer',
	});

	it('runs batches one after the other and skips what follows a failure or a stop', async () => {
		const order: string[] = [];
		let release!: () => void;
		const gate = new Promise<void>((resolve) => (release = resolve));
		shell.answer('computer_action', async ({ name }: Record<string, unknown>) => {
			order.push(name as string);
			if (name === 'wait') await gate;
			if (name === 'key') throw 'coordinate missing';
			return 'done';
		});
		const first = runComputerActions([call('a', 'wait'), call('b', 'key'), call('c')]);
		const second = runComputerActions([call('d', 'type')]);
		await vi.waitFor(() => expect(order).toEqual(['wait']));
		release();
		const results = await first;
		expect(results.map((result) => [result.content, result.is_error])).toEqual([
			['done', undefined],
			['Error: coordinate missing', true],
			['Not executed: an earlier computer action in this turn failed.', true],
		]);
		expect((await second)[0]!.content).toBe('done');
		expect(order).toEqual(['wait', 'key', 'type']);

		controlState.aborted = true;
		const stopped = await runComputerActions([call('e')]);
		expect(stopped[0]).toEqual({
			type: 'tool_result',
			tool_use_id: 'e',
			toolset_name: 'computer',
			content: 'The user stopped the takeover.',
			is_error: true,
		});
	});
});
