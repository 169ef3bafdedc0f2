// The schedule's day buttons: the order they are shown in and what a click does to the list.
import { uiText } from '../../bridge';

/** Monday first, as the buttons show them; the value is the local day of the week (0 = Sunday). */
export const WEEKDAYS: readonly { value: number; en: string; is: string }[] = [
	{ value: 1, en: 'Mon', is: 'Mán' },
	{ value: 2, en: 'Tue', is: 'Þri' },
	{ value: 3, en: 'Wed', is: 'Mið' },
	{ value: 4, en: 'Thu', is: 'Fim' },
	{ value: 5, en: 'Fri', is: 'Fös' },
	{ value: 6, en: 'Sat', is: 'Lau' },
	{ value: 0, en: 'Sun', is: 'Sun' },
];

export const dayName = (day: (typeof WEEKDAYS)[number]) => uiText(day.en, day.is);

/**
 * A day in the list leaves it (the others keep their order); any other day joins at the end.
 * The list is never sorted and may become empty: the scheduler only asks whether it holds a day.
 */
export function toggleWeekday(days: readonly number[], day: number): number[] {
	return days.includes(day) ? days.filter((value) => value !== day) : [...days, day];
}
