// The system prompt, built from the bot, the connections, the team and the other computers.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { connectionsState } from '../connections';
import { type Bot, makeBot, settingsState, team } from '../stores';
import { setAgentHooks } from './hooks';
import { buildSystemPrompt, type Purpose } from './prompt';

const ari = makeBot('Ari', 'bot', '#0a84ff', 'You help with everything.');
const bea = makeBot('Bea', 'mail', '#0a84ff', `You sort mail. ${'x'.repeat(100)}`);

// Each rule of the prompt by the words it begins with.
const RULES = {
	act: '- Only act when asked to act.',
	api: '- The user connected these web APIs',
	ssh: '- You can run shell commands over SSH',
	hostinger: '- Hostinger API',
	mouse: '- You control the mouse and keyboard',
	screens: '- If several screens are connected',
	lead: '- You are the main bot',
	member: '- You are part of a team.',
	delegated: '- Another bot gave you this task.',
	ambient: '- Always-listening is on',
	named: '- Only reply if your name',
	computers: '- The user is also signed in to Tolvy on',
	remote: '- This task was sent from',
	fresh: "- Don't pick up an earlier",
	blocked: '- In this turn the user did not ask',
	scheduled: '- This is a scheduled task',
};
type Rule = keyof typeof RULES;

function rules(bot: Bot, purpose: Purpose, lead: boolean, allowAct = true): Rule[] {
	const lines = buildSystemPrompt(bot, purpose, lead, allowAct).split('\n');
	return (Object.keys(RULES) as Rule[]).filter((rule) =>
		lines.some((line) => line.startsWith(RULES[rule])),
	);
}

beforeEach(() => {
	team.adminBots = [];
	team.bots = [ari, bea];
	team.mainId = ari.id;
	connectionsState.custom = [];
	connectionsState.connected = [];
	settingsState.allowControl = false;
	settingsState.replyOnlyWhenNamed = false;
});
afterEach(() => {
	setAgentHooks({ otherComputers: () => [], computerName: () => '' });
	vi.unstubAllGlobals();
});

describe('system prompt', () => {
	it('starts with who the bot is and ends without a line feed', () => {
		const text = buildSystemPrompt(ari, 'chat', true);
		expect(text.startsWith("You are Ari, running inside Tolvy on the user's computer.")).toBe(true);
		expect(text.split('\n').slice(1, 4)).toEqual([
			'Your persona:',
			'You help with everything.',
			'Rules:',
		]);
		expect(text.endsWith('\n')).toBe(false);
		expect(text).toContain(`Other bots: Bea (You sort mail. ${'x'.repeat(65)}).`);
	});

	it.each<[string, Bot, Purpose, boolean, boolean, Rule[]]>([
		['lead in a chat', ari, 'chat', true, true, ['act', 'lead', 'fresh']],
		['another bot', bea, 'chat', false, true, ['act', 'member', 'fresh']],
		[
			'the main bot delegated to',
			ari,
			'delegated',
			false,
			true,
			['act', 'member', 'delegated', 'fresh'],
		],
		[
			'a scheduled turn that may not act',
			bea,
			'scheduled',
			false,
			false,
			['act', 'member', 'fresh', 'blocked', 'scheduled'],
		],
		['always-listening', bea, 'ambient', false, true, ['act', 'member', 'ambient', 'fresh']],
	])('%s', (_, bot, purpose, lead, allowAct, expected) => {
		expect(rules(bot, purpose, lead, allowAct)).toEqual(expected);
	});

	it('gives a lone bot no team rules, and the lead of a team of one an empty list', () => {
		team.bots = [ari];
		expect(rules(ari, 'chat', false)).toEqual(['act', 'fresh']);
		expect(buildSystemPrompt(ari, 'chat', true)).toContain(
			'\n- You are the main bot and lead the team. Other bots: .\n',
		);
	});

	it('keeps the blocked rules last, after the rule about old tasks', () => {
		const lines = buildSystemPrompt(bea, 'scheduled', false, false).split('\n');
		expect(lines.slice(-3).map((line) => line.slice(0, 25))).toEqual([
			RULES.fresh.slice(0, 25),
			RULES.blocked.slice(0, 25),
			RULES.scheduled.slice(0, 25),
		]);
	});

	it('names the other computers except on a remote turn, and the name only when told', () => {
		setAgentHooks({ otherComputers: () => [{ id: 'd', name: 'Desk' }], computerName: () => 'Lap' });
		expect(buildSystemPrompt(bea, 'chat', false)).toContain(
			'- The user is also signed in to Tolvy on: Desk (this computer is Lap).',
		);
		expect(rules(bea, 'remote', false)).toEqual(['act', 'member', 'remote', 'fresh']);
		settingsState.replyOnlyWhenNamed = true;
		expect(rules(bea, 'ambient', false)).toContain('named');
		expect(rules(bea, 'chat', false)).not.toContain('named');
	});

	it('describes the connections, and control with the desktop it runs on', () => {
		connectionsState.custom = [
			{
				id: 'h',
				name: 'Hosting',
				kind: 'api',
				url: 'https://developers.HOSTINGER.com',
				headerName: '',
			},
			{
				id: 's',
				name: 'web',
				kind: 'ssh',
				url: 'deploy@web',
				headerName: '',
				user: 'deploy',
				host: 'web.example',
			},
		];
		settingsState.allowControl = true;
		vi.stubGlobal('navigator', { ...navigator, platform: 'Linux x86_64' });
		const text = buildSystemPrompt(bea, 'chat', false);
		expect(rules(bea, 'chat', false)).toEqual([
			'act',
			'api',
			'ssh',
			'hostinger',
			'mouse',
			'screens',
			'member',
			'fresh',
		]);
		expect(text).toContain(
			'http_request (authentication is added for you): Hosting → https://developers.HOSTINGER.com.',
		);
		expect(text).toContain('ssh_run on these servers: web (deploy@web.example).');
		expect(text).toContain(
			"- This is a Linux desktop: shortcuts use ctrl, e.g. ctrl+c, ctrl+v; super opens the desktop's application menu.",
		);
		vi.stubGlobal('navigator', { ...navigator, platform: 'Win32' });
		expect(buildSystemPrompt(bea, 'chat', false)).toContain(
			'- This is Windows: shortcuts use ctrl',
		);
	});
});
