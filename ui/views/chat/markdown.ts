// Assistant text as HTML: GitHub-flavoured Markdown, then an allow-list sanitiser, so that nothing
// the model writes can run code, fetch from elsewhere or navigate the page.
import DOMPurify from 'dompurify';
import { Marked } from 'marked';

const markdown = new Marked({ gfm: true, breaks: true, async: false });

const TAGS = [
	'p',
	'br',
	'hr',
	'h1',
	'h2',
	'h3',
	'h4',
	'h5',
	'h6',
	'strong',
	'em',
	'del',
	'code',
	'pre',
	'blockquote',
	'ul',
	'ol',
	'li',
	'table',
	'thead',
	'tbody',
	'tr',
	'th',
	'td',
	'a',
	'img',
	'input',
];
// Each attribute on the elements that may carry it; everything else goes.
const ATTRIBUTES: Record<string, readonly string[]> = {
	a: ['href', 'title'],
	img: ['src', 'alt', 'title'],
	ol: ['start'],
	th: ['align'],
	td: ['align'],
	code: ['class'],
	input: ['type', 'checked', 'disabled'],
};
// Gone with their content; other unknown elements leave their text behind.
const DROPPED = [
	'script',
	'style',
	'iframe',
	'object',
	'embed',
	'form',
	'textarea',
	'select',
	'button',
	'option',
	'noscript',
	'template',
	'svg',
	'math',
];

const purifier = typeof window === 'undefined' ? null : DOMPurify(window);
purifier?.addHook('uponSanitizeAttribute', (node, data) => {
	const tag = node.nodeName.toLowerCase();
	const name = data.attrName;
	const value = data.attrValue.trim();
	let keep = ATTRIBUTES[tag]?.includes(name) ?? false;
	if (keep && name === 'href') keep = /^(https?:|mailto:|#)/i.test(value);
	if (keep && name === 'src') keep = /^data:image\//i.test(value);
	if (keep && name === 'class') keep = value.startsWith('language-');
	if (keep && name === 'type') keep = value.toLowerCase() === 'checkbox';
	data.keepAttr = keep;
	// The sanitiser's own URI check would refuse data: sources on images; this hook decides.
	data.forceKeepAttr = keep || undefined;
});

// Reopening a chat draws the same answers again: the newest renderings are kept.
const rendered = new Map<string, string>();
const KEPT = 2_000;
const KEPT_LENGTH = 20_000;

// Past this, parsing would hold the window for seconds: the text is shown as it is.
const MARKDOWN_LENGTH = 100_000;

const escaped = (text: string) =>
	`<p>${text.replace(/&/g, '&amp;').replace(/</g, '&lt;').replace(/>/g, '&gt;').replace(/\n/g, '<br>')}</p>`;

// The sanitised HTML of the Markdown, or the text itself escaped (nothing left to sanitise).
function safeHtml(text: string): string {
	if (text.length > MARKDOWN_LENGTH) return escaped(text);
	let html: string;
	try {
		html = markdown.parse(text) as string;
	} catch {
		// Nesting deep enough to exhaust the parser's stack.
		return escaped(text);
	}
	return sanitize(html);
}

/** Safe HTML for an assistant line. */
export function renderMarkdown(text: string): string {
	const known = rendered.get(text);
	if (known !== undefined) return known;
	const html = safeHtml(text);
	if (text.length > KEPT_LENGTH) return html;
	if (rendered.size >= KEPT) rendered.delete(rendered.keys().next().value!);
	rendered.set(text, html);
	return html;
}

function sanitize(html: string): string {
	if (!purifier) return '';
	return purifier.sanitize(html, {
		ALLOWED_TAGS: TAGS,
		ALLOWED_ATTR: Object.values(ATTRIBUTES).flat(),
		ALLOW_DATA_ATTR: false,
		ALLOW_ARIA_ATTR: false,
		KEEP_CONTENT: true,
		FORBID_CONTENTS: DROPPED,
	});
}
