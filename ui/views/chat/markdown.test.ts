// Assistant text made into safe HTML.
import { describe, expect, it } from 'vitest';
import { renderMarkdown } from './markdown';

function dom(html: string): HTMLElement {
	const div = document.createElement('div');
	div.innerHTML = html;
	return div;
}

describe('renderMarkdown', () => {
	it('renders GitHub-flavoured Markdown with single line breaks kept', () => {
		const html = renderMarkdown(
			'**bold** ~~gone~~\nnext line\n\n| a | b |\n|:-|-:|\n| 1 | 2 |\n\n- [x] done\n\n```js\nlet x\n```\n\nhttps://example.com',
		);
		const root = dom(html);
		expect(root.querySelector('strong')?.textContent).toBe('bold');
		expect(root.querySelector('del')?.textContent).toBe('gone');
		expect(root.querySelector('p br')).not.toBeNull();
		expect(root.querySelector('td[align="right"]')?.textContent).toBe('2');
		const box = root.querySelector('input')!;
		expect([box.type, box.checked, box.disabled]).toEqual(['checkbox', true, true]);
		expect(root.querySelector('code')?.className).toBe('language-js');
		expect(root.querySelector('a')?.getAttribute('href')).toBe('https://example.com');
	});

	// Each hostile input renders inert: no script, no handler, no link or image that could run
	// code or reach the network; the visible text stays where it should.
	const hostile: [string, string, (root: HTMLElement) => void][] = [
		[
			'script element',
			'hi <script>alert(1)</script>',
			(r) => expect(r.textContent?.trim()).toBe('hi'),
		],
		[
			'style element',
			'<style>body{display:none}</style>ok',
			(r) => expect(r.textContent?.trim()).toBe('ok'),
		],
		['event attribute', '<b onclick="alert(1)">x</b><img src=x onerror="alert(1)">', () => {}],
		[
			'javascript link',
			'[click](javascript:alert(1))',
			(r) => expect(r.textContent?.trim()).toBe('click'),
		],
		[
			'spaced scheme',
			'<a href="  javascript:alert(1)">a</a>',
			(r) => expect(r.textContent?.trim()).toBe('a'),
		],
		[
			'entity scheme',
			'<a href="&#106;avascript:alert(1)">e</a>',
			(r) => expect(r.textContent?.trim()).toBe('e'),
		],
		[
			'tab in scheme',
			'<a href="java\tscript:alert(1)">t</a>',
			(r) => expect(r.textContent?.trim()).toBe('t'),
		],
		['data html link', '[d](data:text/html,<script>alert(1)</script>)', () => {}],
		[
			'svg with script',
			'<svg><script>alert(1)</script><a href="javascript:1">s</a></svg>',
			() => {},
		],
		[
			'iframe',
			'<iframe src="https://evil.example"></iframe>after',
			(r) => expect(r.textContent?.trim()).toBe('after'),
		],
		['form', '<form action="https://evil.example"><input name=p></form>', () => {}],
		[
			'remote image',
			'![x](https://evil.example/p.png)',
			(r) => expect(r.querySelector('img')?.hasAttribute('src')).toBe(false),
		],
		[
			'svg data image stays an image',
			'![x](data:image/svg+xml;base64,PHN2Zy8+)',
			(r) => expect(r.querySelector('img')?.getAttribute('src')).toMatch(/^data:image\//),
		],
		[
			'unknown element keeps its text',
			'<span style="color:red" class="x">kept</span>',
			(r) => expect(r.innerHTML.trim()).toBe('<p>kept</p>'),
		],
		[
			'class that is not a language',
			'<code class="evil">c</code>',
			(r) => expect(r.querySelector('code')?.hasAttribute('class')).toBe(false),
		],
		[
			'text input',
			'<input type="text" value="v">',
			(r) => expect(r.querySelector('input')?.hasAttribute('type')).toBe(false),
		],
	];
	it.each(hostile)('%s', (_name, text, check) => {
		const root = dom(renderMarkdown(text));
		for (const el of root.querySelectorAll('*')) {
			expect(['script', 'style', 'iframe', 'form', 'svg', 'object', 'embed']).not.toContain(
				el.tagName.toLowerCase(),
			);
			for (const attribute of el.attributes) {
				expect(attribute.name).not.toMatch(/^on/);
				expect(attribute.value).not.toMatch(/^\s*(javascript|data:text|vbscript)/i);
			}
			if (el.tagName === 'A' && el.hasAttribute('href')) {
				expect(el.getAttribute('href')).toMatch(/^(https?:|mailto:|#)/);
			}
		}
		check(root);
	});

	it('shows broken, deeply nested and enormous input as inert text', () => {
		expect(() => renderMarkdown('**unclosed `code [link](')).not.toThrow();
		// Deep enough to exhaust the parser's stack.
		const deep = dom(renderMarkdown('>'.repeat(5_000) + ' <b onclick=x>deep</b>'));
		expect(deep.textContent).toContain('deep');
		expect(deep.querySelector('b')).toBeNull();
		const huge = 'word '.repeat(40_000) + '\n<script>alert(1)</script> **not bold**';
		const root = dom(renderMarkdown(huge));
		expect(root.querySelector('script, strong')).toBeNull();
		expect(root.textContent).toContain('<script>alert(1)</script> **not bold**');
		expect(root.querySelector('br')).not.toBeNull();
	});
});
