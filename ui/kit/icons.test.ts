// Icon names, emoji that stand for icons, avatars, and the small views that draw them.
import { flushSync, mount, unmount, type Component } from 'svelte';
import { afterEach, describe, expect, it } from 'vitest';
import { avatarContent } from './avatar';
import { emojiIcons, iconFor, splitLeadingEmoji } from './emoji';
import Icon from './Icon.svelte';
import { iconTable, isIconName, pickerIcons } from './icons';
import ServiceMark from './ServiceMark.svelte';

describe('icon names', () => {
	it('has every icon that the emoji map and the chooser name', () => {
		expect(Object.keys(iconTable)).toHaveLength(65);
		expect(Object.keys(emojiIcons)).toHaveLength(54);
		expect(pickerIcons).toHaveLength(24);
		const unknown = [...Object.values(emojiIcons), ...pickerIcons].filter((n) => !isIconName(n));
		expect(unknown).toEqual([]);
	});

	it('never takes an inherited property for a name', () => {
		for (const name of ['toString', 'constructor', '__proto__', 'hasOwnProperty']) {
			expect(isIconName(name)).toBe(false);
			expect(iconFor(name)).toBeUndefined();
		}
	});
});

describe('splitLeadingEmoji', () => {
	it.each([
		['\u2728 New bot: Ann', 'sparkle', 'New bot: Ann'],
		['\u25B6\uFE0E Next step', 'play', 'Next step'],
		['\u25B6\uFE0E\uFE0F Next step', 'play', 'Next step'],
		['\u2726 Star', 'sparkle', 'Star'],
		['\u270F\uFE0F Writing', 'edit', 'Writing'],
		['\u{1F50E} Looking', 'search', 'Looking'],
		['\u{1F984} A unicorn', 'sparkle', 'A unicorn'],
		['  \u{1F4E7}   Mail sent ', 'mail', 'Mail sent '],
		['\u{1F5A5}Screen', 'monitor', 'Screen'],
	])('%j gives %s and %j', (text, icon, rest) => {
		expect(splitLeadingEmoji(text)).toEqual({ icon, text: rest });
	});

	it.each(['Done \u2705', 'Hello \u2728 world', '', '   ', 'Plain text'])(
		'%j has no leading emoji and stays as it is',
		(text) => {
			expect(splitLeadingEmoji(text)).toEqual({ icon: undefined, text });
		},
	);
});

describe('iconFor', () => {
	it.each([
		['compass', 'compass'],
		['\u{1F9ED}', 'compass'],
		['\u270F\uFE0F', 'edit'],
		['\u270F', 'edit'],
		['\u25B6\uFE0E', 'play'],
		['N', undefined],
		['computer', undefined],
		['\u{1F9ED} compass', undefined],
		['', undefined],
	])('%j gives %s', (x, icon) => {
		expect(iconFor(x)).toBe(icon);
	});
});

describe('avatar content', () => {
	it.each([
		['N', 'Notion', { text: 'N' }],
		['31', 'Calendar', { text: '31' }],
		['compass', 'Guide', { icon: 'compass' }],
		['\u{1F9ED}', 'Guide', { icon: 'compass' }],
		['\u{1F984}', 'unicorn', { text: 'U' }],
		['', ' ann', { text: 'A' }],
		['  ', '', { text: 'T' }],
		['', '\u{1F600}Smile', { text: '\u{1F600}' }],
		['\u{1F1EE}\u{1F1F8}x', 'Flag', { text: '\u{1F1EE}\u{1F1F8}x' }],
	])('symbol %j, name %j shows %j', (symbol, name, content) => {
		expect(avatarContent(symbol, name)).toEqual(content);
	});
});

describe('views', () => {
	let target: HTMLElement;
	let view: ReturnType<typeof mount> | undefined;
	afterEach(() => {
		if (view) unmount(view);
		view = undefined;
		target?.remove();
	});
	function show<Props extends Record<string, unknown>>(component: Component<Props>, props: Props) {
		target = document.body.appendChild(document.createElement('div'));
		view = mount(component, { target, props });
		flushSync();
		return target;
	}
	const paths = (root: Element) =>
		[...root.querySelectorAll('path')].map((p) => p.getAttribute('d'));

	it('draws sparkle for a name the table lacks', () => {
		const drawn = paths(show(Icon, { name: 'computer' }));
		expect(drawn).toEqual(iconTable.sparkle);
	});

	it('shows the fallback in bold without a tooltip for an id without a mark', () => {
		const tile = show(ServiceMark, { id: 'unknown', fallback: '\u25C6' }).firstElementChild!;
		expect(tile.querySelector('b')?.textContent).toBe('\u25C6');
		expect(tile.hasAttribute('title')).toBe(false);
		expect(tile.querySelector('svg')).toBeNull();
	});

	it('shows a known mark with its title and colour', () => {
		const tile = show(ServiceMark, { id: 'gmail', size: 44 }).firstElementChild!;
		expect(tile.getAttribute('title')).toBe('Gmail');
		expect(tile.querySelector('path')?.getAttribute('fill')).toBe('#EA4335');
		expect(tile.querySelector('svg')?.getAttribute('width')).toBe('25');
	});
});
