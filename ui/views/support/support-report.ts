// The support ticket a failed turn's "Send to support" button sends: what was asked, the error,
// and the program's state at that moment.
import { firstUnits, type SupportRecord } from '../../agent';
import { uiText } from '../../bridge';
import type { GoogleAccount } from '../../stores';

export interface ReportContext {
	/** The view's bot, for a record without a bot name. */
	botName: string;
	version: string;
	computer: string;
	google: GoogleAccount[];
	userAgent: string;
	now: Date;
}

// Support reads the system plainly: a Linux desktop is not reported as a Mac.
function systemName(userAgent: string): string {
	if (userAgent.includes('Windows')) return 'Windows';
	if (userAgent.includes('Linux') && !userAgent.includes('Android')) return 'Linux';
	return 'macOS';
}

export function supportReport(
	record: SupportRecord,
	context: ReportContext,
): { subject: string; body: string } {
	const error = record.error ?? '';
	// Whole characters only: half of an emoji would make the request invalid for the server.
	const cut = firstUnits(error, 60);
	const subject = record.ref
		? uiText(`Error in Tolvy (${record.ref})`, `Villa í Tolvy (${record.ref})`)
		: uiText(`Error in Tolvy: ${cut}`, `Villa í Tolvy: ${cut}`);
	const bot = record.bot || context.botName;
	const google = context.google.length
		? context.google.map((account) => `${account.email} (${account.services.join(',')})`).join('; ')
		: '-';
	const lines = [
		uiText(
			`Something went wrong when I asked ${bot}:`,
			`Eitthvað fór úrskeiðis þegar ég spurði ${bot}:`,
		),
		`„${record.asked ?? ''}“`,
		'',
		`Error / Villa: ${error || '?'}`,
		`Reference / Tilvísun: ${record.ref || '?'}`,
		`Bot: ${bot} · mode: ${record.mode || 'chat'} · AI: ${record.level || 'default'} · action asked: ${record.acted ? 'yes' : 'no'}`,
		`Tolvy ${context.version || '?'} · ${systemName(context.userAgent)} · ${context.computer || '?'} · ${context.now.toISOString()}`,
		`Google: ${google}`,
	];
	if (record.recent?.length) lines.push('', 'Recent chat / Síðustu skilaboð:', ...record.recent);
	return { subject, body: lines.join('\n') };
}
