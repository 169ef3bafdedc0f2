// A failed turn's report to support: the ticket's text, and the button, which says "Sent" only
// for a ticket that was made.
import { afterEach, describe, expect, it, vi } from 'vitest';
import { installFakeShell } from '../../test/fake-shell';
import type { SupportRecord } from '../../agent';
import { supportReport, type ReportContext } from './support-report';

const RECORD: SupportRecord = {
	ref: 'r-42',
	asked: 'Summarise my mail',
	error: 'The model service failed.',
	bot: 'Ada',
	mode: 'chat',
	level: 'fast',
	acted: true,
	recent: ['user: hi', 'assistant: hello'],
};
const CONTEXT: ReportContext = {
	botName: 'Main',
	version: '1.4.2',
	computer: 'Desk',
	google: [{ id: 1, email: 'a@example.com', services: ['gmail', 'calendar'] }],
	userAgent: 'Mozilla/5.0 (X11; Linux x86_64) AppleWebKit/605.1.15',
	now: new Date(Date.UTC(2026, 11, 16, 9, 30, 0, 5)),
};

describe('supportReport', () => {
	it('writes the whole report for a server error with its reference', () => {
		expect(supportReport(RECORD, CONTEXT)).toEqual({
			subject: 'Error in Tolvy (r-42)',
			body: [
				'Something went wrong when I asked Ada:',
				'„Summarise my mail“',
				'',
				'Error / Villa: The model service failed.',
				'Reference / Tilvísun: r-42',
				'Bot: Ada · mode: chat · AI: fast · action asked: yes',
				'Tolvy 1.4.2 · Linux · Desk · 2026-12-16T09:30:00.005Z',
				'Google: a@example.com (gmail,calendar)',
				'',
				'Recent chat / Síðustu skilaboð:',
				'user: hi',
				'assistant: hello',
			].join('\n'),
		});
	});

	it.each([
		['Windows', 'Mozilla/5.0 (Windows NT 10.0; Win64; x64)'],
		['macOS', 'Mozilla/5.0 (Macintosh; Intel Mac OS X 14_0)'],
	])('names %s from the user agent', (system, userAgent) => {
		expect(supportReport(RECORD, { ...CONTEXT, userAgent }).body).toContain(`· ${system} ·`);
	});

	it.each([
		['x'.repeat(80), 'x'.repeat(60)],
		[`${'x'.repeat(59)}🔥 more`, 'x'.repeat(59)],
	])('cuts the error %j into the subject on whole characters', (error, cut) => {
		const report = supportReport({ ...RECORD, ref: '', error }, CONTEXT);
		expect(report.subject).toBe(`Error in Tolvy: ${cut}`);
		expect(report.subject).not.toMatch(/[\ud800-\udfff]/);
	});

	it('cuts the error into the subject without a reference and ends at Google without recent lines', () => {
		const error = 'x'.repeat(80);
		const report = supportReport(
			{ ...RECORD, ref: '', error, bot: '', recent: [], mode: '', level: '', acted: false },
			{ ...CONTEXT, google: [], version: '', computer: '' },
		);
		expect(report.subject).toBe(`Error in Tolvy: ${'x'.repeat(60)}`);
		const lines = report.body.split('\n');
		expect(lines[0]).toBe('Something went wrong when I asked Main:');
		expect(lines.slice(4)).toEqual([
			'Reference / Tilvísun: ?',
			'Bot: Main · mode: chat · AI: default · action asked: no',
			'Tolvy ? · Linux · ? · 2026-12-16T09:30:00.005Z',
			'Google: -',
		]);
	});
});

describe('the support button', () => {
	afterEach(() => {
		document.body.innerHTML = '';
	});

	it('shows a failed report and stays usable; a sent one turns to "Sent to support"', async () => {
		vi.resetModules();
		installFakeShell().answer('secret_get', 'tok');
		const svelte = await import('svelte');
		const { serverApi, ServerError } = await import('../../server');
		let fail = true;
		const json = vi.spyOn(serverApi, 'json').mockImplementation(async () => {
			if (fail) throw new ServerError("Couldn't reach the server.");
			return { id: 7 } as never;
		});
		const { default: SupportButton } = await import('./SupportButton.svelte');
		const target = document.createElement('div');
		document.body.append(target);
		svelte.mount(SupportButton, { target, props: { record: RECORD, botName: 'Main' } });
		const settle = async () => {
			for (let i = 0; i < 5; i++) await new Promise((resolve) => setTimeout(resolve, 0));
			svelte.flushSync();
		};
		const button = () => target.querySelector('button')!;

		button().click();
		await settle();
		expect(button().textContent?.trim()).toBe('Send to support');
		expect(button().disabled).toBe(false);
		expect(target.querySelector('[role=alert]')!.textContent).toBe("Couldn't reach the server.");

		fail = false;
		button().click();
		await settle();
		expect(button().textContent?.trim()).toBe('Sent to support');
		expect(button().disabled).toBe(true);
		expect(target.querySelector('[role=alert]')).toBeNull();
		expect(json).toHaveBeenLastCalledWith(
			'v1/tickets',
			'POST',
			expect.objectContaining({ subject: 'Error in Tolvy (r-42)' }),
		);
	});
});
