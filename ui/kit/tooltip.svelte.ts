// The page's own tooltips for every element with a title, in place of the system's.

const DELAY_MS = 350;
const EDGE_PX = 130;
const GAP_PX = 8;
// Room a tooltip needs below its element before it opens above instead.
const ROOM_BELOW_PX = 60;

export interface TipPlace {
	/** The tooltip's horizontal centre. */
	x: number;
	/** Its top edge when below, its bottom edge when above. */
	y: number;
	above: boolean;
}

/** Where a tooltip for an element with this box goes in a window of this size. */
export function placeTip(
	box: { left: number; top: number; width: number; bottom: number },
	width: number,
	height: number,
): TipPlace {
	const x = Math.min(Math.max(box.left + box.width / 2, EDGE_PX), width - EDGE_PX);
	return box.bottom + ROOM_BELOW_PX < height
		? { x, y: box.bottom + GAP_PX, above: false }
		: { x, y: box.top - GAP_PX, above: true };
}

/** What the tooltip host draws: the shown text (null for none) and its place. */
export const tooltip = $state<{ text: string | null; place: TipPlace }>({
	text: null,
	place: { x: 0, y: 0, above: false },
});

/**
 * Watches the window's pointer and tracks at most one element at a time. While tracked, the
 * element's title is held in `data-tip` so that the system's own tooltip never appears; every
 * title taken is put back. Returns the function that stops watching.
 */
export function watchTooltips(win: Window): () => void {
	const doc = win.document;
	let tracked: Element | null = null;
	let timer: ReturnType<typeof setTimeout> | undefined;

	function hide() {
		clearTimeout(timer);
		timer = undefined;
		tooltip.text = null;
		if (!tracked) return;
		const tip = tracked.getAttribute('data-tip');
		tracked.removeAttribute('data-tip');
		// A view may have set a new title meanwhile: that one is newer and stays.
		if (tip !== null && !tracked.hasAttribute('title')) tracked.setAttribute('title', tip);
		tracked = null;
	}

	// The nearest element with a title, or the tracked one, whose title is held aside.
	function titled(node: EventTarget | null): Element | null {
		for (let el = node instanceof Element ? node : null; el; el = el.parentElement) {
			if (el === tracked || el.hasAttribute('title')) return el;
		}
		return null;
	}

	function onOver(event: Event) {
		const el = titled(event.target);
		if (!el || el === tracked) return;
		hide();
		const text = el.getAttribute('title') ?? '';
		if (text.trim() === '') return;
		tracked = el;
		el.setAttribute('data-tip', text);
		el.removeAttribute('title');
		timer = setTimeout(() => {
			if (tracked !== el) return;
			if (!el.isConnected) return hide();
			tooltip.place = placeTip(el.getBoundingClientRect(), win.innerWidth, win.innerHeight);
			tooltip.text = text;
		}, DELAY_MS);
	}

	function onOut(event: Event) {
		if (!tracked) return;
		const to = (event as PointerEvent).relatedTarget;
		if (to instanceof Node && tracked.contains(to)) return;
		if (event.target instanceof Node && tracked.contains(event.target)) hide();
	}

	const listeners: [EventTarget, string, EventListener, boolean][] = [
		[doc, 'pointerover', onOver, false],
		[doc, 'pointerout', onOut, false],
		// Before the page's own handlers: a press may remove or rewrite the element.
		[win, 'pointerdown', hide, true],
		[doc, 'scroll', hide, true],
		[win, 'blur', hide, false],
	];
	for (const [target, type, listener, capture] of listeners) {
		target.addEventListener(type, listener, capture);
	}
	return () => {
		for (const [target, type, listener, capture] of listeners) {
			target.removeEventListener(type, listener, capture);
		}
		hide();
	};
}
