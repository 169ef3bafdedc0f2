import { beforeEach, describe, expect, it, vi } from 'vitest';

// Each test loads the stores anew, as a page start does: the team is read from storage then.
async function load(stored: Record<string, string> = {}, lang = 'en') {
	localStorage.clear();
	localStorage.setItem('lang', lang);
	for (const [key, value] of Object.entries(stored)) localStorage.setItem(key, value);
	vi.resetModules();
	const language = await import('../bridge/language.svelte');
	const bots = await import('./bots.svelte');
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
	it('takes the bots and a known main id, and ignores a document with no usable bot', async () => {
		const { team, applyTeamDocument } = await load();
		const kept = team.bots.map((bot) => bot.id);
		expect(applyTeamDocument('{"bots":[null],"mainId":"x"}')).toBe(false);
		expect(applyTeamDocument('not json')).toBe(false);
		expect(team.bots.map((bot) => bot.id)).toEqual(kept);

		const mainBefore = team.mainId;
		expect(
			applyTeamDocument(
				JSON.stringify({ bots: [null, { id: 'p', name: 'Peer' }], mainId: 'nobody' }),
			),
		).toBe(true);
		expect(team.bots.map((bot) => bot.name)).toEqual(['Peer']);
		expect(team.mainId).toBe(mainBefore);
		expect(team.currentId).toBe(mainBefore);

		applyTeamDocument(
			JSON.stringify({
				bots: [
					{ id: 'p', name: 'Peer' },
					{ id: 'q', name: 'Q' },
				],
				mainId: 'q',
			}),
		);
		expect(team.mainId).toBe('q');
		expect(localStorage.getItem('mainBot')).toBe('q');
	});
});
