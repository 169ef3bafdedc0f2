// The page's line icons. Each drawing is a list of stroke paths on a 24 × 24 grid; `Icon` strokes
// them in the current text colour with round caps and joins, never filled.

/** A circle as two half arcs, from its left point round to its right point and back. */
export function circlePath(x: number, y: number, r: number): string {
	return `M${x - r} ${y}A${r} ${r} 0 1 0 ${x + r} ${y}A${r} ${r} 0 1 0 ${x - r} ${y}`;
}

// Shapes that several drawings share.
const page = 'M14 3H6.5A1.5 1.5 0 0 0 5 4.5v15A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5V8Z';
const pageCorner = 'M14 3v5h5';
const speaker = 'M4 9.5h3.5L12 5.5v13l-4.5-4H4Z';
const calendarPage =
	'M5.5 5h13A1.5 1.5 0 0 1 20 6.5v12a1.5 1.5 0 0 1-1.5 1.5h-13A1.5 1.5 0 0 1 4 18.5v-12A1.5 1.5 0 0 1 5.5 5Z';
const eyeOutline = 'M2.5 12S6 5.5 12 5.5 21.5 12 21.5 12 18 18.5 12 18.5 2.5 12 2.5 12Z';
const windowFrame = 'M5 4h14a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H5a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2Z';
const roundedSquare = 'M6 4h12a2 2 0 0 1 2 2v12a2 2 0 0 1-2 2H6a2 2 0 0 1-2-2V6a2 2 0 0 1 2-2Z';

/** The 65 icons, in the order of the icon table. */
export const iconTable = {
	paperclip: [
		'M16.5 7 9.2 14.3a2 2 0 0 0 2.8 2.8l7.4-7.4a4 4 0 0 0-5.7-5.7L6.3 11.4a6 6 0 0 0 8.5 8.5l5.7-5.7',
	],
	mic: [
		'M9 6a3 3 0 0 1 6 0v5a3 3 0 0 1-6 0Z',
		'M5.5 11a6.5 6.5 0 0 0 13 0',
		'M12 17.5V21',
		'M8.5 21h7',
	],
	ear: [
		'M6.5 9a5.5 5.5 0 0 1 11 0c0 3.2-3.3 4.3-3.8 6.8A3.2 3.2 0 0 1 7.5 16',
		'M9.8 9.5a2.2 2.2 0 0 1 4.4 0c0 1.3-1.3 1.7-1.7 2.7',
	],
	compass: [circlePath(12, 12, 9), 'M15.5 8.5 13.2 13.2 8.5 15.5 10.8 10.8Z'],
	volume: [speaker, 'M15.5 9a4 4 0 0 1 0 6', 'M18 6.5a7.5 7.5 0 0 1 0 11'],
	mute: [speaker, 'M16 9.5l5 5', 'M21 9.5l-5 5'],
	send: ['M12 19V5', 'M6 11l6-6 6 6'],
	stop: ['M8 6h8a2 2 0 0 1 2 2v8a2 2 0 0 1-2 2H8a2 2 0 0 1-2-2V8a2 2 0 0 1 2-2Z'],
	pointer: ['M6 3.5v15l4-3.8 2.6 5.8 2.6-1.1-2.6-5.7h5.6Z'],
	eye: [eyeOutline, circlePath(12, 12, 3)],
	eyeOff: [eyeOutline, circlePath(12, 12, 3), 'M4 4l16 16'],
	edit: ['M15.5 4.5l4 4L9 19l-5 1 1-5Z', 'M13.5 6.5l4 4'],
	download: ['M12 4v11', 'M7 10.5l5 5 5-5', 'M5 20h14'],
	lock: [
		'M6.5 11h11a1.5 1.5 0 0 1 1.5 1.5v6a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 18.5v-6A1.5 1.5 0 0 1 6.5 11Z',
		'M8 11V8a4 4 0 0 1 8 0v3',
	],
	megaphone: [
		'M3.5 10v4h3l9 4.5v-13L6.5 10Z',
		'M6.5 14l1.5 5.5h3l-1.3-4.4',
		'M19 9.5a3 3 0 0 1 0 5',
	],
	alert: [
		'M10.3 4.2a2 2 0 0 1 3.4 0l7.6 13.3a2 2 0 0 1-1.7 3H4.4a2 2 0 0 1-1.7-3Z',
		'M12 9.5v4',
		'M12 17h.01',
	],
	monitor: [
		'M4.5 4.5h15A1.5 1.5 0 0 1 21 6v9a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 15V6a1.5 1.5 0 0 1 1.5-1.5Z',
		'M12 16.5V20',
		'M8 20h8',
	],
	laptop: ['M5.5 5.5h13a1 1 0 0 1 1 1V15h-15V6.5a1 1 0 0 1 1-1Z', 'M2.5 15h19l-1 3.5h-17Z'],
	settings: [
		circlePath(12, 12, 3.5),
		'M12 2.5v3',
		'M12 18.5v3',
		'M2.5 12h3',
		'M18.5 12h3',
		'M5.3 5.3l2.1 2.1',
		'M16.6 16.6l2.1 2.1',
		'M5.3 18.7l2.1-2.1',
		'M16.6 7.4l2.1-2.1',
	],
	grid: ['M4 4h6.5v6.5H4Z', 'M13.5 4H20v6.5h-6.5Z', 'M4 13.5h6.5V20H4Z', 'M13.5 13.5H20V20h-6.5Z'],
	search: [circlePath(10.5, 10.5, 6.5), 'M15.5 15.5l5 5'],
	clock: [circlePath(12, 12, 9), 'M12 7v5l3.5 2'],
	image: [
		'M5 4.5h14A1.5 1.5 0 0 1 20.5 6v12a1.5 1.5 0 0 1-1.5 1.5H5A1.5 1.5 0 0 1 3.5 18V6A1.5 1.5 0 0 1 5 4.5Z',
		circlePath(9, 9.5, 1.8),
		'M3.5 17l5-5 4 4 2.5-2.5 5.5 5.5',
	],
	globe: [circlePath(12, 12, 9), 'M3 12h18', 'M12 3a13.5 13.5 0 0 1 0 18 13.5 13.5 0 0 1 0-18Z'],
	app: [windowFrame, 'M3 8.5h18', 'M6 6.3h.01', 'M8.5 6.3h.01'],
	clipboard: [
		'M8 5H6.5A1.5 1.5 0 0 0 5 6.5v13A1.5 1.5 0 0 0 6.5 21h11a1.5 1.5 0 0 0 1.5-1.5v-13A1.5 1.5 0 0 0 17.5 5H16',
		'M9 3.5h6v3H9Z',
	],
	note: [page, pageCorner, 'M8.5 9h3', 'M8.5 12.5h7', 'M8.5 16h7'],
	plug: ['M9 3v4.5', 'M15 3v4.5', 'M6.5 7.5h11V11a5.5 5.5 0 0 1-11 0Z', 'M12 16.5V21'],
	mail: [
		'M4.5 5.5h15A1.5 1.5 0 0 1 21 7v10a1.5 1.5 0 0 1-1.5 1.5h-15A1.5 1.5 0 0 1 3 17V7a1.5 1.5 0 0 1 1.5-1.5Z',
		'M3.5 7l8.5 6 8.5-6',
	],
	outbox: ['M21 3 10.5 13.5', 'M21 3l-6.5 18-4-7.5-7.5-4Z'],
	calendar: [calendarPage, 'M4 10h16', 'M8.5 3v4', 'M15.5 3v4'],
	folder: [
		'M3.5 7A1.5 1.5 0 0 1 5 5.5h4l2 2.5h8a1.5 1.5 0 0 1 1.5 1.5v8A1.5 1.5 0 0 1 19 19H5a1.5 1.5 0 0 1-1.5-1.5Z',
	],
	file: [page, pageCorner],
	table: ['M4 5h16v14H4Z', 'M4 10h16', 'M4 14.5h16', 'M10 5v14'],
	user: [circlePath(12, 8, 4), 'M4.5 20.5a7.5 7.5 0 0 1 15 0'],
	check: ['M4.5 12.5l5 5 10-11'],
	checkbox: [roundedSquare, 'M8 12l3 3 5-6'],
	plus: ['M12 5v14', 'M5 12h14'],
	x: ['M6 6l12 12', 'M18 6 6 18'],
	sparkle: [
		'M10 3.5c.7 4.2 2.3 5.8 6.5 6.5-4.2.7-5.8 2.3-6.5 6.5-.7-4.2-2.3-5.8-6.5-6.5 4.2-.7 5.8-2.3 6.5-6.5Z',
		'M18 14.5c.3 1.8 1 2.5 2.7 2.8-1.8.3-2.4 1-2.7 2.7-.3-1.8-1-2.4-2.7-2.7 1.8-.3 2.4-1 2.7-2.8Z',
	],
	star: ['M12 3l2.7 5.6 6.1.8-4.5 4.2 1.1 6.1L12 16.8l-5.4 2.9 1.1-6.1-4.5-4.2 6.1-.8Z'],
	schedule: [calendarPage, 'M4 10h16', 'M8.5 3v4', 'M15.5 3v4', 'M12 12.5V15h2.5'],
	puzzle: [
		'M5 7h3.5a2 2 0 1 1 4 0H16v3.5a2 2 0 1 1 0 4V18h-3.5a2 2 0 1 0-4 0H5v-3.5a2 2 0 1 0 0-4Z',
	],
	mouse: ['M12 3a6 6 0 0 1 6 6v6a6 6 0 0 1-12 0V9a6 6 0 0 1 6-6Z', 'M12 6.5v3'],
	handoff: ['M4.5 4v16', 'M9 12h11', 'M15.5 7.5 20 12l-4.5 4.5'],
	quiet: [circlePath(12, 12, 9), 'M8.5 15h7', 'M9 9.5h.01', 'M15 9.5h.01'],
	inbox: [
		'M3.5 13.5 6 5.5h12l2.5 8v5a1.5 1.5 0 0 1-1.5 1.5H5a1.5 1.5 0 0 1-1.5-1.5Z',
		'M3.5 13.5H8l1.5 2.5h5l1.5-2.5h4.5',
	],
	receipt: ['M6 3h12v18l-2-1.5-2 1.5-2-1.5-2 1.5-2-1.5L6 21Z', 'M9 8h6', 'M9 11.5h6', 'M9 15h4'],
	quote: [
		'M10 6.5c-3 1-4.5 3.3-4.5 6.5v4H10v-4.5H6',
		'M18.5 6.5c-3 1-4.5 3.3-4.5 6.5v4h4.5v-4.5h-4',
	],
	sun: [
		circlePath(12, 12, 4),
		'M12 2.5v2',
		'M12 19.5v2',
		'M2.5 12h2',
		'M19.5 12h2',
		'M5.3 5.3l1.4 1.4',
		'M17.3 17.3l1.4 1.4',
		'M5.3 18.7l1.4-1.4',
		'M17.3 6.7l1.4-1.4',
	],
	play: ['M7.5 5v14l11.5-7Z'],
	music: ['M9 18V6l11-2v12', circlePath(6.5, 18, 2.5), circlePath(17.5, 16, 2.5)],
	credit: ['M12 3l7.8 4.5v9L12 21l-7.8-4.5v-9Z'],
	bot: [
		'M6.5 8h11a2.5 2.5 0 0 1 2.5 2.5v7a2.5 2.5 0 0 1-2.5 2.5h-11A2.5 2.5 0 0 1 4 17.5v-7A2.5 2.5 0 0 1 6.5 8Z',
		'M12 8V5',
		circlePath(12, 4, 1),
		'M9 13h.01',
		'M15 13h.01',
		'M9.5 16.5h5',
	],
	chat: [
		'M5.5 4.5h13A2.5 2.5 0 0 1 21 7v8a2.5 2.5 0 0 1-2.5 2.5H10L5.5 21v-3.5A2.5 2.5 0 0 1 3 15V7a2.5 2.5 0 0 1 2.5-2.5Z',
	],
	help: [circlePath(12, 12, 9), 'M9.5 9.5a2.5 2.5 0 0 1 4.9.7c0 1.7-2.4 2.1-2.4 3.8', 'M12 17h.01'],
	trash: [
		'M4.5 6.5h15',
		'M9.5 6.5v-2h5v2',
		'M6.5 6.5l1 13A1.5 1.5 0 0 0 9 21h6a1.5 1.5 0 0 0 1.5-1.5l1-13',
		'M10 10.5V17',
		'M14 10.5V17',
	],
	terminal: [windowFrame, 'M7 9.5l3 2.5-3 2.5', 'M12.5 15H17'],
	keyboard: [
		'M4 6.5h16A1.5 1.5 0 0 1 21.5 8v8a1.5 1.5 0 0 1-1.5 1.5H4A1.5 1.5 0 0 1 2.5 16V8A1.5 1.5 0 0 1 4 6.5Z',
		'M6 10h.01',
		'M9 10h.01',
		'M12 10h.01',
		'M15 10h.01',
		'M18 10h.01',
		'M8.5 14h7',
	],
	shield: ['M12 3l7.5 3v5.5c0 4.5-3.2 8-7.5 9.5-4.3-1.5-7.5-5-7.5-9.5V6Z'],
	at: [circlePath(12, 12, 3.5), 'M15.5 8.5V13a2.5 2.5 0 0 0 5 0v-1a8.5 8.5 0 1 0-3.3 6.7'],
	sheet: [page, pageCorner, 'M8 11.5h8v6H8Z', 'M8 14.5h8', 'M11.5 11.5v6'],
	slides: [page, pageCorner, 'M7.5 11.5h9V17h-9Z'],
	doc: [
		'M6.5 3h11A1.5 1.5 0 0 1 19 4.5v15a1.5 1.5 0 0 1-1.5 1.5h-11A1.5 1.5 0 0 1 5 19.5v-15A1.5 1.5 0 0 1 6.5 3Z',
		'M8.5 8h7',
		'M8.5 11.5h7',
		'M8.5 15h4.5',
	],
	drive: ['M8.5 4h7l6 10.5-3.5 6H6l-3.5-6Z', 'M8.5 4l6 10.5h7', 'M6 20.5l6-10.5'],
} satisfies Record<string, string[]>;

export type IconName = keyof typeof iconTable;

/** True when the text names an icon of the table (own names only, never `toString` and the like). */
export function isIconName(name: unknown): name is IconName {
	return typeof name === 'string' && Object.hasOwn(iconTable, name);
}

/** The icons offered for a bot, in the order the chooser shows them. */
export const pickerIcons: readonly IconName[] = [
	'sparkle',
	'compass',
	'edit',
	'mouse',
	'mail',
	'calendar',
	'search',
	'quote',
	'sun',
	'receipt',
	'checkbox',
	'megaphone',
	'bot',
	'globe',
	'note',
	'table',
	'user',
	'music',
	'shield',
	'clock',
	'folder',
	'image',
	'plug',
	'star',
];
