// The bot editor in jsdom over the page's own team store: what it writes into the record at once,
// what reaches local storage and when.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../test/fake-shell';
import { toggleWeekday } from './weekdays';

describe('toggleWeekday', () => {
	it.each([
		['appends a day that is missing, unsorted', [1, 2, 3, 4, 5], 0, [1, 2, 3, 4, 5, 0]],
		['removes a day and keeps the order of the rest', [1, 2, 3, 4, 5, 0], 3, [1, 2, 4, 5, 0]],
		['may empty the list', [6], 6, []],
		['starts an empty list', [], 2, [2]],
	])('%s', (_, days, day, expected) => {
		expect(toggleWeekday(days, day)).toEqual(expected);
	});
});

async function open() {
	vi.resetModules();
	installFakeShell();
	const svelte = await import('svelte');
	const store = await import('../../stores');
	const { accountState } = await import('../../stores');
	accountState.levels = [{ id: 'fast', model: '', relative: 0.2 }];
	const bot = store.makeBot('Ada', 'sparkle', '#0a84ff', 'Be brief.');
	store.team.bots.push(bot);
	store.saveBots();
	const record = store.team.bots.at(-1)!;
	const { default: BotEditor } = await import('./BotEditor.svelte');
	const target = document.createElement('div');
	document.body.append(target);
	const editor = svelte.mount(BotEditor, { target, props: { bot: record } });
	svelte.flushSync();
	const stored = () =>
		(JSON.parse(localStorage.getItem('bots')!) as { id: string }[]).find(
			(entry) => entry.id === record.id,
		) as unknown as typeof record;
	const fire = (element: Element, type: string) => {
		element.dispatchEvent(new Event(type, { bubbles: true }));
		svelte.flushSync();
	};
	const click = (element: Element | null | undefined) => {
		(element as HTMLElement).click();
		svelte.flushSync();
	};
	const days = () => [...target.querySelectorAll('button.day')];
	const day = (name: string) => days().find((button) => button.textContent === name);
	const close = () => svelte.unmount(editor);
	return { target, record, stored, fire, click, days, day, store, close };
}

beforeEach(() => localStorage.clear());
afterEach(() => {
	document.body.innerHTML = '';
});

describe('BotEditor', () => {
	it('shows a typed name at once but stores it only when the field reports the change', async () => {
		const { target, record, stored, fire, store } = await open();
		const name = target.querySelector<HTMLInputElement>('input[type=text]')!;
		name.value = 'Ada Lovelace';
		fire(name, 'input');
		expect(record.name).toBe('Ada Lovelace');
		expect(store.team.bots.find((bot) => bot.id === record.id)!.name).toBe('Ada Lovelace');
		expect(stored().name).toBe('Ada');
		fire(name, 'change');
		expect(stored().name).toBe('Ada Lovelace');

		const persona = target.querySelector<HTMLTextAreaElement>('textarea')!;
		persona.value = 'Answer in verse.';
		fire(persona, 'input');
		expect(stored().persona).toBe('Be brief.');
		fire(persona, 'change');
		expect(stored().persona).toBe('Answer in verse.');
	});

	it('stores what was typed when the editor closes before a field reports its change', async () => {
		const { target, stored, fire, close } = await open();
		const name = target.querySelector<HTMLInputElement>('input[type=text]')!;
		name.value = 'Ada Lovelace';
		fire(name, 'input');
		const persona = target.querySelector<HTMLTextAreaElement>('textarea')!;
		persona.value = 'Answer in verse.';
		fire(persona, 'input');
		expect(stored().name).toBe('Ada');
		await close();
		expect([stored().name, stored().persona]).toEqual(['Ada Lovelace', 'Answer in verse.']);
	});

	it('turns the schedule on with its defaults, stores the days as clicked, and keeps them while off', async () => {
		const { target, record, stored, fire, click, days, day } = await open();
		expect(days()).toHaveLength(0);
		const enabled = target.querySelector<HTMLInputElement>('.schedule input[type=checkbox]')!;
		click(enabled);
		expect(stored().schedule.enabled).toBe(true);
		expect(target.querySelector<HTMLInputElement>('input[type=time]')!.value).toBe('08:00');
		expect(days().map((button) => button.textContent)).toEqual([
			'Mon',
			'Tue',
			'Wed',
			'Thu',
			'Fri',
			'Sat',
			'Sun',
		]);
		expect(days().map((button) => button.classList.contains('on'))).toEqual([
			true,
			true,
			true,
			true,
			true,
			false,
			false,
		]);

		click(day('Sun'));
		expect(stored().schedule.weekdays).toEqual([1, 2, 3, 4, 5, 0]);
		click(day('Wed'));
		expect(stored().schedule.weekdays).toEqual([1, 2, 4, 5, 0]);
		expect(day('Wed')!.classList.contains('on')).toBe(false);

		// Nothing is corrected: a cleared time and an empty task are stored as they are.
		const time = target.querySelector<HTMLInputElement>('input[type=time]')!;
		time.value = '';
		fire(time, 'input');
		expect(stored().schedule.time).toBe('');
		expect(stored().schedule.task).toBe('');

		click(enabled);
		expect(days()).toHaveLength(0);
		expect(record.schedule.weekdays).toEqual([1, 2, 4, 5, 0]);
		expect(stored().schedule).toMatchObject({ enabled: false, weekdays: [1, 2, 4, 5, 0] });
	});

	it('stores a picked level and an empty level for the general setting, keeping the key', async () => {
		const { target, stored, click } = await open();
		const menu = () => [...target.querySelectorAll<HTMLButtonElement>('[role=menuitemradio]')];
		click(target.querySelector('.picker .pill'));
		click(menu().find((item) => item.textContent?.includes('Fast')));
		expect(stored().aiLevel).toBe('fast');
		click(target.querySelector('.picker .pill'));
		click(menu().find((item) => item.textContent?.includes('Same as general setting')));
		expect(stored()).toHaveProperty('aiLevel', '');
	});

	it('stores the voice and a picked icon at once', async () => {
		const { target, stored, fire, click } = await open();
		const voice = target.querySelector<HTMLSelectElement>('select')!;
		voice.value = 'male';
		fire(voice, 'change');
		expect(stored().voice).toBe('male');
		click(target.querySelector('button.face'));
		const other = [...target.querySelectorAll<HTMLButtonElement>('[role=option]')].find(
			(option) => option.getAttribute('aria-selected') !== 'true',
		)!;
		click(other);
		expect(stored().symbol).toBe(other.title);
	});
});
