// The team of bots: loading, the operations, a change of language, and the team from another
// computer.
import { beforeEach, describe, expect, it, vi } from 'vitest';
import type { Bot } from './bots.svelte';

// Each test loads the stores anew, as a page start does: the team is read from storage then, and
// the change of language is followed from then on.
async function load(stored: Record<string, string> = {}, lang = 'en') {
	localStorage.clear();
	localStorage.setItem('lang', lang);
	for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
	vi.resetModules();
	const language = await import('../bridge');
	const bots = await import('./bots.svelte');
	bots.installBotRules();
	return { ...language, ...bots };
}

const storedBots = () => JSON.parse(localStorage.getItem('bots') ?? 'null');
const UUID = /^[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}$/;

beforeEach(() => localStorage.clear());

describe('loading the team', () => {
	it.each([
		['missing', undefined],
		['not JSON', '{oops'],
		['not a list', '{"bots":[]}'],
		['an empty list', '[]'],
		['only unusable entries', '[null, 3, {"id":"x"}]'],
	])('falls back to the default team when the stored list is %s', async (_, text) => {
		const { team, mainBot, currentBot } = await load(text === undefined ? {} : { bots: text });
		expect(team.bots.map((bot) => bot.name)).toEqual(['Assistant', 'Guide', 'Writer', 'Operator']);
		expect(team.bots.every((bot) => UUID.test(bot.id))).toBe(true);
		expect(mainBot()).toBe(team.bots[0]);
		expect(currentBot()).toBe(team.bots[0]);
		expect(localStorage.getItem('bots')).toBe(text ?? null);
	});

	it('makes the default team in Icelandic when the page starts in Icelandic', async () => {
		const { team } = await load({}, 'is');
		expect(team.bots.map((bot) => bot.name)).toEqual([
			'Aðstoð',
			'Leiðsögumaður',
			'Ritari',
			'Stjórnandi',
		]);
		expect(team.bots[1]).toMatchObject({ symbol: 'compass', color: '#ff453a', voice: 'male' });
	});

	it('makes broken records whole and keeps what it does not know', async () => {
		const { team } = await load({
			bots: JSON.stringify([
				null,
				{ id: 'a', name: 'Ada', schedule: null, legacy: { x: 1 } },
				{
					name: 'No id',
					color: 'red',
					voice: 'robot',
					schedule: { time: '8:00', weekdays: [1, 9, '2'], task: 7, enabled: true },
				},
				{ id: 'a', name: 'Twin', aiLevel: 3 },
			]),
			mainBot: 'gone',
		});
		const [ada, noId, twin] = team.bots;
		expect(team.bots).toHaveLength(3);
		expect(ada).toMatchObject({
			id: 'a',
			symbol: 'sparkle',
			persona: '',
			voice: 'female',
			legacy: { x: 1 },
		});
		expect(ada!.schedule).toEqual({
			enabled: false,
			time: '08:00',
			weekdays: [1, 2, 3, 4, 5],
			task: '',
			speak: false,
		});
		expect(noId!.id).toMatch(UUID);
		expect(noId!.color).toMatch(/^#[0-9a-f]{6}$/);
		expect(noId!.schedule).toMatchObject({ enabled: true, time: '08:00', weekdays: [1], task: '' });
		// Two bots must never share a chat file.
		expect(twin!.id).not.toBe('a');
		expect(twin).not.toHaveProperty('aiLevel');
		// A stored main id that names no bot falls back to the first.
		expect(team.mainId).toBe('gone');
	});
});

describe('operations', () => {
	it('finds bots by folded name, exact match first, admin bots before user bots', async () => {
		const { team, findBot, makeBot } = await load();
		team.bots.push(makeBot('Ráðgjafi', 'sparkle', '#0a84ff', ''));
		team.adminBots = [{ ...makeBot('guide', 'compass', '#0a84ff', ''), fromAdmin: true }];
		const cases: [string, string | undefined][] = [
			['RÁÐGJAFI', 'Ráðgjafi'],
			['raðgjafi', 'Ráðgjafi'],
			['radgjafi', undefined],
			['assist', 'Assistant'],
			['GUIDE', 'guide'],
			['', 'guide'],
			['nobody', undefined],
		];
		for (const [query, name] of cases) expect(findBot(query)?.name, query).toBe(name);
		expect(findBot('guide')?.fromAdmin).toBe(true);
	});

	it('removes a bot, but never the main bot or the last one', async () => {
		const { team, removeBot, saveBots } = await load();
		const [main, guide, writer] = team.bots.map((bot) => bot.id);
		team.currentId = writer!;
		saveBots();
		const before = localStorage.getItem('bots');

		removeBot(main!);
		removeBot('unknown');
		expect(team.bots).toHaveLength(4);
		expect(localStorage.getItem('bots')).toBe(before);

		removeBot(guide!);
		removeBot(writer!);
		expect(team.currentId).toBe(main);
		expect(storedBots().map((bot: { name: string }) => bot.name)).toEqual([
			'Assistant',
			'Operator',
		]);
		expect(localStorage.getItem('currentBot')).toBe(main);

		team.bots.splice(0, 1);
		const lone = team.bots[0]!.id;
		team.mainId = 'other';
		removeBot(lone);
		expect(team.bots).toHaveLength(1);
	});

	it('adds and saves only the user bots, never the admin ones', async () => {
		const { team, addBot, makeBot, allBots, currentBot } = await load();
		team.adminBots = [{ ...makeBot('Support', 'sparkle', '#0a84ff', ''), fromAdmin: true }];
		addBot(makeBot('Helper', 'sparkle', '#0a84ff', 'Help.'));
		expect(allBots().map((bot) => bot.name)).toEqual([
			'Support',
			'Assistant',
			'Guide',
			'Writer',
			'Operator',
			'Helper',
		]);
		expect(storedBots().map((bot: { name: string }) => bot.name)).toEqual([
			'Assistant',
			'Guide',
			'Writer',
			'Operator',
			'Helper',
		]);
		team.currentId = team.adminBots[0]!.id;
		expect(currentBot().name).toBe('Support');
	});

	it('enables a made schedule exactly when it has a task', async () => {
		const { makeBot } = await load();
		expect(makeBot('A', 's', '#000000', '', undefined, { enabled: true }).schedule.enabled).toBe(
			false,
		);
		const bot = makeBot('B', 's', '#000000', '', 'male', { task: 'Go', time: '09:30' });
		expect(bot.schedule).toEqual({
			enabled: true,
			time: '09:30',
			weekdays: [1, 2, 3, 4, 5],
			task: 'Go',
			speak: false,
		});
		expect(bot).not.toHaveProperty('aiLevel');
		expect(bot).not.toHaveProperty('fromAdmin');
	});

	it('offers the library with its four schedules', async () => {
		const { templates } = await load();
		const library = templates();
		expect(library).toHaveLength(8);
		expect(
			library
				.filter((bot) => bot.schedule.enabled)
				.map((bot) => [bot.name, bot.schedule.time, bot.schedule.weekdays]),
		).toEqual([
			['Inbox', '08:00', [1, 2, 3, 4, 5]],
			['Scheduler', '07:45', [1, 2, 3, 4, 5]],
			['Daily recap', '17:30', [1, 2, 3, 4, 5]],
			['Task manager', '09:00', [1]],
		]);
	});

	it.each([
		['', '#5e5ce6'],
		['a', '#64d2ff'],
		['Ráðgjafi', '#bf5af2'],
		// Outside the basic plane only the high surrogate counts, once per character.
		['a😀b', '#5e5ce6'],
		['1765000000000', '#0a84ff'],
	])('colours %j as %s', async (text, colour) => {
		const { colorFor } = await load();
		expect(colorFor(text)).toBe(colour);
	});
});

describe('a change of language', () => {
	it('translates untouched default texts field by field and saves once', async () => {
		const { team, setLanguage, templates, addBot } = await load();
		const [, , writer, operator] = team.bots;
		writer!.name = 'Skrifari';
		operator!.persona = 'My own words.';
		const inbox = templates()[0]!;
		addBot(inbox);
		const save = vi.spyOn(Storage.prototype, 'setItem');

		setLanguage('is');
		expect(team.bots.map((bot) => bot.name)).toEqual([
			'Aðstoð',
			'Leiðsögumaður',
			'Skrifari',
			'Stjórnandi',
			'Póstþjónn',
		]);
		expect(writer!.persona).toMatch(/^Þú vinnur verk/);
		expect(operator!.persona).toBe('My own words.');
		expect(team.bots[4]!.schedule.task).toMatch(/^Farðu yfir ólesinn póst/);
		expect(save.mock.calls.filter(([key]) => key === 'bots')).toHaveLength(1);
		expect(storedBots()[0].name).toBe('Aðstoð');

		setLanguage('en');
		expect(team.bots[0]!.name).toBe('Assistant');
		save.mockRestore();
	});
});

describe('the team from another computer', () => {
	const bot = (id: string, name: string, extra: Record<string, unknown> = {}) => ({
		id,
		name,
		persona: `${name} helps.`,
		...extra,
	});
	// One computer's stored team and its times, as its local storage holds them.
	const storage = () => Object.fromEntries(Object.entries(localStorage));
	const names = (team: { bots: { name: string }[] }) => team.bots.map((entry) => entry.name);

	it('keeps every bot made on either side and, of each bot, its later state', async () => {
		const now = vi.spyOn(Date, 'now').mockReturnValue(1_000);
		const { team, saveBots, removeBot, mergeTeamDocument, teamDocument } = await load({
			bots: JSON.stringify([bot('a', 'Ari'), bot('b', 'Bea'), bot('c', 'Cai'), bot('d', 'Dag')]),
			mainBot: 'a',
		});
		now.mockReturnValue(2_000);
		team.bots.push(bot('mine', 'Made here') as never);
		team.bots[1]!.persona = 'Edited here, later.';
		saveBots();
		removeBot('c');
		const theirs = {
			bots: [
				bot('a', 'Ari'),
				bot('b', 'Bea', { persona: 'Edited there, earlier.' }),
				bot('c', 'Cai', { persona: 'Edited there, before the removal here.' }),
				bot('theirs', 'Made there'),
			],
			mainId: 'a',
			times: { b: 1_500, c: 1_900, theirs: 2_000 },
			removed: { d: 1_800 },
			mainTime: 0,
		};
		const merge = mergeTeamDocument(JSON.stringify(theirs));
		expect(names(team)).toEqual(['Ari', 'Bea', 'Made here', 'Made there']);
		expect(team.bots[1]!.persona).toBe('Edited here, later.');
		expect(merge).toEqual({ ahead: true, folded: [] });
		// Removals travel as well, with their times.
		const sent = JSON.parse(teamDocument());
		expect(sent.removed).toEqual({ c: 2_000, d: 1_800 });
		expect(sent.times).toMatchObject({ b: 2_000, mine: 2_000, theirs: 2_000 });
		expect(JSON.parse(localStorage.getItem('bots')!).map((entry: Bot) => entry.id)).toEqual([
			'a',
			'b',
			'mine',
			'theirs',
		]);
		now.mockRestore();
	});

	it('ends with the same team on both computers whichever merges first', async () => {
		const now = vi.spyOn(Date, 'now').mockReturnValue(5_000);
		const first = await load({ bots: JSON.stringify([bot('a', 'Ari')]), mainBot: 'a' });
		first.addBot(first.makeBot('From the desk', 'bot', '#000000', ''));
		const desk = storage();
		const deskDoc = first.teamDocument();
		const second = await load({ bots: JSON.stringify([bot('a', 'Ari')]), mainBot: 'a' });
		// The same second on the laptop.
		second.addBot(second.makeBot('From the laptop', 'bot', '#000000', ''));
		second.team.mainId = second.team.bots[1]!.id;
		second.saveBots();
		expect(second.mergeTeamDocument(deskDoc)!.ahead).toBe(true);
		const laptopDoc = second.teamDocument();
		const third = await load(desk);
		expect(third.mergeTeamDocument(laptopDoc)!.ahead).toBe(false);
		expect(third.teamDocument()).toBe(laptopDoc);
		expect(names(third.team)).toEqual(['Ari', 'From the laptop', 'From the desk']);
		expect(third.mainBot().name).toBe('From the laptop');
		now.mockRestore();
	});

	it('never lets a computer that did not change a bot undo its change there', async () => {
		const now = vi.spyOn(Date, 'now').mockReturnValue(10_000);
		const shared = { bots: JSON.stringify([bot('a', 'Ari'), bot('g', 'Guide')]), mainBot: 'a' };
		// The laptop renames the Guide; half a second later the desk, which never touched it,
		// adds a bot, and its document goes up later still.
		const laptop = await load(shared);
		laptop.team.bots[1]!.name = 'Pathfinder';
		laptop.saveBots();
		const laptopDoc = laptop.teamDocument();
		const laptopStore = storage();
		now.mockReturnValue(10_500);
		const desk = await load(shared);
		desk.addBot(desk.makeBot('Desk new', 'bot', '#000000', ''));
		const deskDoc = desk.teamDocument();
		expect(JSON.parse(deskDoc).times).not.toHaveProperty('g');
		now.mockReturnValue(60_000);
		expect(desk.mergeTeamDocument(laptopDoc)!.ahead).toBe(true);
		expect(names(desk.team)).toEqual(['Ari', 'Pathfinder', 'Desk new']);
		const merged = desk.teamDocument();
		const back = await load(laptopStore);
		back.mergeTeamDocument(deskDoc);
		expect(names(back.team)).toEqual(['Ari', 'Pathfinder', 'Desk new']);
		expect(back.mergeTeamDocument(merged)!.ahead).toBe(false);
		// An older version's document has no times at all: it changes no bot changed here.
		back.mergeTeamDocument(
			JSON.stringify({ bots: [null, bot('a', 'Ari'), bot('g', 'Guide')], mainId: 'a' }),
		);
		expect(names(back.team)).toEqual(['Ari', 'Pathfinder', 'Desk new']);
		now.mockRestore();
	});

	it('ignores what is not a team', async () => {
		const { team, mergeTeamDocument } = await load();
		const before = names(team);
		expect(mergeTeamDocument('not json')).toBeNull();
		expect(mergeTeamDocument('{"bots":"none"}')).toBeNull();
		expect(names(team)).toEqual(before);
	});

	it('folds an untouched default team into the same bots of the other team, chats and main too', async () => {
		const { team, mergeTeamDocument, makeBot, addBot, defaultBots } = await load();
		const ownDefaults = team.bots.map((entry) => entry.id);
		const made = makeBot('Made before sync', 'bot', '#000000', '');
		addBot(made);
		const other = defaultBots();
		other[0]!.name = 'Renamed there';
		const merge = mergeTeamDocument(
			JSON.stringify({ bots: other, mainId: other[1]!.id, times: {}, mainTime: 1 }),
		)!;
		// The renamed Assistant still matches by its persona.
		expect(merge.folded).toEqual(ownDefaults.map((from, i) => ({ from, to: other[i]!.id })));
		expect(team.bots.map((entry) => entry.id)).toEqual([
			...other.map((entry) => entry.id),
			made.id,
		]);
		expect(team.mainId).toBe(other[1]!.id);
		expect(team.currentId).toBe(other[0]!.id);
		expect(merge.ahead).toBe(true);
	});
});
