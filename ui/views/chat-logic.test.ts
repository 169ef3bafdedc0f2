// The chat view's rules that need no layout: attachments, banners, levels, the sidebar's
// subtitles, the banner window's text and the link rule.
import { afterEach, describe, expect, it, vi } from 'vitest';
import type { Attachment } from '../agent';
import { languageState } from '../bridge';
import type { Bot } from '../stores';
import {
	addAttachments,
	attachmentKind,
	MAX_PDF_BYTES,
	MAX_TEXT_BYTES,
	scaledSize,
} from './chat/attachments';
import { chatBanners, downloadPage, type BannerFacts } from './chat/banners';
import { levelCost, levelInfo } from './levels';
import { interceptLinks } from './links';
import { botAbout, botSubtitle, recorderText } from './subtitle';
import { bannerText } from './window-role';

afterEach(() => {
	languageState.lang = 'en';
});

describe('attachments', () => {
	it.each([
		['image by type, whatever the name', 'image/png', 'scan.pdf', 10, 'image'],
		['pdf by type', 'application/pdf', 'x', MAX_PDF_BYTES, 'pdf'],
		['pdf by name, one byte over', '', 'A.PDF', MAX_PDF_BYTES + 1, null],
		['text by type', 'text/csv', 'x', MAX_TEXT_BYTES, 'text'],
		['text by name without a type', '', 'Notes.MD', 5, 'text'],
		['text one byte over', '', 'log.txt', MAX_TEXT_BYTES + 1, null],
		['an archive', 'application/zip', 'a.zip', 5, null],
		['no type, no known name', '', 'README', 5, null],
	])('%s', (_case, type, name, size, kind) => {
		expect(attachmentKind({ type, name, size })).toBe(kind);
	});

	it.each([
		[4000, 3000, 1238, 929, 240, 180],
		[1920, 1080, 1430, 804, 240, 135],
		[1000, 800, 1000, 800, 240, 192],
		[100, 5000, 31, 1568, 5, 240],
	])('%i × %i is drawn at %i × %i, its preview %i × %i', (w, h, mw, mh, tw, th) => {
		expect(scaledSize(w, h, 1_568, 1_150_000)).toEqual({ width: mw, height: mh });
		expect(scaledSize(w, h, 240, 57_600)).toEqual({ width: tw, height: th });
	});

	const file = (name: string) => new File(['x'], name);
	const read = async (f: File) => {
		if (f.name.endsWith('.zip')) throw new Error('no');
		return { name: f.name, kind: 'text', mediaType: 'text/plain', data: 'x' } as Attachment;
	};

	it('keeps the first ten readable files, in order, and names the last refused one', async () => {
		const pending: Attachment[] = [];
		const files = [...Array(12)].map((_, i) => file(`f${i}.txt`));
		files.splice(3, 0, file('a.zip'));
		const message = await addAttachments(pending, files, read);
		expect(pending.map((a) => a.name)).toEqual([...Array(10)].map((_, i) => `f${i}.txt`));
		expect(message).toBe("Can't attach a.zip. Images, PDFs and text files work.");
		// Twelve good files: ten kept, nothing said of the rest.
		expect(
			await addAttachments(
				[],
				[...Array(12)].map((_, i) => file(`g${i}.md`)),
				read,
			),
		).toBe('');
	});

	it('names a nameless refused file "this file" in the UI language', async () => {
		languageState.lang = 'is';
		const nameless = new File(['x'], '.zip');
		Object.defineProperty(nameless, 'name', { value: '' });
		expect(await addAttachments([], [nameless], () => Promise.reject(new Error()))).toBe(
			'Get ekki hengt þessa skrá við. Myndir, PDF og textaskrár virka.',
		);
	});
});

describe('banners', () => {
	const facts = (over: Partial<BannerFacts> = {}): BannerFacts => ({
		appVersion: '1.2.0',
		latest: null,
		updateOffered: false,
		permissions: { screen: true, accessibility: true, microphone: true },
		allowControl: true,
		announcement: '',
		user: { email: 'a@b', credits: 5 },
		site: 'https://tolvy.example',
		...over,
	});
	const keys = (over: Partial<BannerFacts>) => chatBanners(facts(over)).map((b) => b.key);

	it.each([
		['nothing to say', {}, []],
		['1.2 is not newer than 1.2.0', { latest: { version: '1.2' } }, []],
		['1.10 is newer than 1.9', { appVersion: '1.9', latest: { version: '1.10' } }, ['update']],
		['an unknown running version offers nothing', { appVersion: '', latest: { version: '9' } }, []],
		['the update store has its own offer', { updateOffered: true, latest: { version: '9' } }, []],
		[
			'missing screen and accessibility',
			{ permissions: { screen: false, accessibility: false, microphone: false } },
			['permission-screen', 'permission-accessibility'],
		],
		[
			'accessibility only matters with control allowed',
			{
				allowControl: false,
				permissions: { screen: true, accessibility: false, microphone: false },
			},
			[],
		],
		['0 credits', { user: { credits: 0 } }, ['credit']],
		['unlimited', { user: { credits: 0, unlimited: true } }, []],
		['nobody signed in', { user: null }, []],
		[
			'all in their order',
			{
				latest: { version: '2' },
				permissions: { screen: false, accessibility: true, microphone: true },
				announcement: 'Maintenance 🛠 Þriðjudag',
				user: { credits: -3 },
			},
			['update', 'permission-screen', 'announcement', 'credit'],
		],
		[
			'voice error, guidance and always-listening after the rest',
			{
				user: { credits: 0 },
				voice: { error: 'Speech is down.', ambient: true, hearing: false },
				guidanceTask: 'Make a chart',
			},
			['credit', 'voice-error', 'guidance', 'ambient'],
		],
	] as [string, Partial<BannerFacts>, string[]][])('%s', (_case, over, expected) => {
		expect(keys(over)).toEqual(expected);
	});

	it('says whether a voice is heard while always-listening is on', () => {
		const texts = (hearing: boolean) =>
			chatBanners(facts({ voice: { error: null, ambient: true, hearing } })).map((b) => [
				b.icon,
				b.text,
			]);
		expect(texts(true)).toEqual([['mic', 'Listening…']]);
		expect(texts(false)).toEqual([['ear', 'Always-listening is on']]);
	});

	it('shows the announcement exactly as sent and names the site in the download tip', () => {
		const [update, announcement] = chatBanners(
			facts({ latest: { version: '2.0' }, announcement: 'Viðhald 🛠 日本' }),
		);
		expect(update!.text).toBe('Version 2.0 is available.');
		expect(update!.button!.tip).toBe('Download the new version from tolvy.example');
		expect(announcement!.text).toBe('Viðhald 🛠 日本');
	});

	it.each([
		['Mozilla/5.0 (Windows NT 10.0; Win64; x64)', 'windows'],
		['Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15', 'linux'],
		['Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)', 'mac'],
	])('downloads for %s', (agent, system) => {
		expect(downloadPage('https://tolvy.example/', agent)).toBe(
			`https://tolvy.example/download/${system}`,
		);
	});
});

describe('levels', () => {
	it.each([
		[1, 'Full price'],
		[2, 'Full price'],
		[0.2, '≈ 20% of the cost'],
		[0.25, '≈ 25% of the cost'],
		[0.004, '≈ 0% of the cost'],
	])('relative %f costs %s', (relative, label) => {
		expect(levelCost(relative)).toBe(label);
	});

	it('names the known levels and shows any other id as itself', () => {
		expect(levelInfo('best').name).toBe('Most capable');
		expect(levelInfo('turbo')).toEqual({ name: 'turbo', description: '' });
		languageState.lang = 'is';
		expect(levelInfo('fast').name).toBe('Hröð');
		expect(levelCost(1)).toBe('Fullt verð');
	});
});

describe('botSubtitle', () => {
	const bot = (persona: string, schedule: Partial<Bot['schedule']> = {}) =>
		({
			persona,
			schedule: {
				enabled: false,
				time: '08:00',
				weekdays: [],
				task: '',
				speak: false,
				...schedule,
			},
		}) as Bot;

	it.each([
		[
			'a schedule wins',
			bot('You are x.', { enabled: true, task: 'Read mail' }),
			false,
			'08:00 · Read mail',
		],
		['a schedule without a task', bot('You are x.', { enabled: true, task: ' ' }), false, '08:00'],
		['the main bot leads', bot('You are the lead.'), true, 'Leads the team'],
		['persona up to its first stop', bot('YOU ARE   a helper. More text.'), false, 'a helper.'],
		['Icelandic lead and no stop', bot('Þú ert hjálparhella'), false, 'hjálparhella'],
		[
			"a ready-made bot's own description, not its instructions",
			bot(
				'You get work done: draft emails and messages, summarize, save notes and open links and apps. Show drafts before saving them.',
			),
			false,
			'Drafts emails and messages, summarizes, saves notes and opens links and apps.',
		],
	])('%s', (_case, b, isMain, expected) => {
		expect(botSubtitle(b, isMain)).toBe(expected);
	});

	it('describes a ready-made bot in the UI language, whichever language its instructions are in', () => {
		const writer = bot(
			'Þú vinnur verk: skrifar drög að tölvupóstum og skilaboðum, tekur saman, vistar minnispunkta og opnar slóðir og forrit. Sýndu drög áður en þú vistar þau.',
		);
		expect(botAbout(writer)).toBe(
			'Drafts emails and messages, summarizes, saves notes and opens links and apps.',
		);
		languageState.lang = 'is';
		expect(botAbout(writer)).toBe(
			'Skrifar drög að tölvupóstum og skilaboðum, tekur saman, vistar minnispunkta og opnar slóðir og forrit.',
		);
		languageState.lang = 'en';
	});
});

describe('bannerText', () => {
	it('decodes every byte of the UTF-8 text', () => {
		const text = 'Tolvy stjórnar tölvunni 🖱 — ⌥ Esc';
		const encoded = [...new TextEncoder().encode(text)]
			.map((b) => `%${b.toString(16).padStart(2, '0').toUpperCase()}`)
			.join('');
		expect(bannerText(`#overlay=${encoded}`)).toBe(text);
		expect(bannerText('#overlay=%E0%A4')).toBe('%E0%A4');
	});
});

describe('interceptLinks', () => {
	it.each([
		['https://example.com/x', true, ['https://example.com/x']],
		['MAILTO:a@b.is', true, ['MAILTO:a@b.is']],
		['tel:+3545551234', true, []],
		['file:///etc/passwd', true, []],
		['javascript:alert(1)', true, []],
		['#section', false, []],
	])('a click on %s', async (href, cancelled, opened) => {
		const open = vi.fn(() => Promise.reject(new Error('no opener')));
		const failed = vi.fn();
		const stop = interceptLinks(document, open, failed);
		const link = document.createElement('a');
		link.href = href;
		link.innerHTML = '<span>text</span>';
		document.body.append(link);
		const event = new MouseEvent('click', { bubbles: true, cancelable: true });
		link.firstElementChild!.dispatchEvent(event);
		stop();
		link.remove();
		expect(event.defaultPrevented).toBe(cancelled);
		expect(open.mock.calls.map((call) => (call as unknown[])[0])).toEqual(opened);
		// A link that could not be opened is never dropped without a word.
		await Promise.resolve();
		expect(failed).toHaveBeenCalledTimes(opened.length);
	});
});

describe('recorderText', () => {
	it.each([
		['Saved: ', ''],
		['Saved: , ', ''],
		['Saved: Mail, , Mail', 'Saved: Mail, Mail'],
		['Saved: Mail', 'Saved: Mail'],
		['Unchanged', 'Unchanged'],
		['', ''],
	])('%j shows as %j', (text, shown) => {
		expect(recorderText(text)).toBe(shown);
	});

	it.each([
		['Unchanged', 'Óbreytt'],
		['Screen recording permission needed', 'Vantar heimild til skjáupptöku'],
		['Saved: Mail', 'Vistað: Mail'],
		['constructor', 'constructor'],
	])('%j shows in Icelandic as %j', (text, shown) => {
		languageState.lang = 'is';
		expect(recorderText(text)).toBe(shown);
		languageState.lang = 'en';
	});
});
