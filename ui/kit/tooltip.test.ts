// Where a tooltip goes, and the host that shows it.
import { afterEach, beforeEach, describe, expect, it, vi } from 'vitest';
import { placeTip, tooltip, watchTooltips } from './tooltip.svelte';

describe('tooltip placement', () => {
	// A window of 800 × 600; boxes are 40 × 20.
	it.each([
		['in the middle: below, centred', 400, 300, { x: 420, y: 328, above: false }],
		['at the very bottom: above', 400, 570, { x: 420, y: 562, above: true }],
		['with just too little room below: above', 400, 520, { x: 420, y: 512, above: true }],
		['at the left edge: centre held 130 px in', 0, 300, { x: 130, y: 328, above: false }],
		['at the right edge: centre held 130 px in', 760, 300, { x: 670, y: 328, above: false }],
	])('%s', (_, left, top, place) => {
		expect(placeTip({ left, top, width: 40, bottom: top + 20 }, 800, 600)).toEqual(place);
	});
});

describe('tooltip host', () => {
	let stop: () => void;
	beforeEach(() => {
		vi.useFakeTimers();
		document.body.innerHTML = `
			<button id="a" title="Send"><span id="inner">go</span></button>
			<button id="b" title="Attach">+</button>
			<button id="blank" title="  ">?</button>
			<p id="plain">text</p>`;
		stop = watchTooltips(window);
	});
	afterEach(() => {
		stop();
		vi.useRealTimers();
	});
	const el = (id: string) => document.getElementById(id)!;
	const over = (id: string, from?: string) =>
		el(id).dispatchEvent(
			new MouseEvent('pointerover', { bubbles: true, relatedTarget: from ? el(from) : null }),
		);
	const out = (id: string, to: string) =>
		el(id).dispatchEvent(new MouseEvent('pointerout', { bubbles: true, relatedTarget: el(to) }));

	it('shows the title after 350 ms, holding it aside meanwhile, and puts it back', () => {
		over('inner');
		expect(el('a').hasAttribute('title')).toBe(false);
		expect(el('a').getAttribute('data-tip')).toBe('Send');
		vi.advanceTimersByTime(349);
		expect(tooltip.text).toBeNull();
		vi.advanceTimersByTime(1);
		expect(tooltip.text).toBe('Send');

		// Moving within the element keeps the tooltip; leaving it hides it.
		out('inner', 'a');
		over('a', 'inner');
		expect(tooltip.text).toBe('Send');
		out('a', 'plain');
		expect(tooltip.text).toBeNull();
		expect(el('a').getAttribute('title')).toBe('Send');
		expect(el('a').hasAttribute('data-tip')).toBe(false);
	});

	it('cancels the first tooltip when another element is hovered within 350 ms', () => {
		over('a');
		vi.advanceTimersByTime(200);
		over('b');
		expect(el('a').getAttribute('title')).toBe('Send');
		vi.advanceTimersByTime(200);
		expect(tooltip.text).toBeNull();
		vi.advanceTimersByTime(150);
		expect(tooltip.text).toBe('Attach');
	});

	it('shows nothing for a blank title and leaves it in place', () => {
		over('blank');
		vi.advanceTimersByTime(1000);
		expect(tooltip.text).toBeNull();
		expect(el('blank').getAttribute('title')).toBe('  ');
	});

	it.each([
		['a press', () => el('plain').dispatchEvent(new MouseEvent('pointerdown', { bubbles: true }))],
		['a scroll', () => el('plain').dispatchEvent(new Event('scroll'))],
		['the window losing focus', () => window.dispatchEvent(new Event('blur'))],
	])('hides on %s', (_, event) => {
		over('a');
		vi.advanceTimersByTime(400);
		expect(tooltip.text).toBe('Send');
		event();
		expect(tooltip.text).toBeNull();
		expect(el('a').getAttribute('title')).toBe('Send');
	});

	it('keeps a title that the view rewrote while it was held aside', () => {
		over('a');
		el('a').setAttribute('title', 'Stop');
		out('a', 'plain');
		expect(el('a').getAttribute('title')).toBe('Stop');
		expect(el('a').hasAttribute('data-tip')).toBe(false);
	});
});
