// The short texts of the sidebar and the chat header: a bot's subtitle and the recorder's state.
import { uiText } from '../bridge';
import type { Bot } from '../stores';

/** The one-line description under a bot's name in the sidebar. */
export function botSubtitle(bot: Bot, isMain: boolean): string {
	if (bot.schedule?.enabled) return `${bot.schedule.time} · ${bot.schedule.task}`;
	if (isMain) return uiText('Leads the team', 'Stýrir teyminu');
	const persona = String(bot.persona ?? '').replace(/^\s*(you are|þú ert)\s*/iu, '');
	const stop = persona.indexOf('.');
	return stop < 0 ? persona : persona.slice(0, stop + 1);
}

/**
 * The recorder's state as the chat header shows it after "Remembering screen": the saved
 * applications without blank names, and nothing for a "Saved: " that names none.
 */
export function recorderText(text: string): string {
	const saved = /^Saved:(.*)$/s.exec(text);
	if (!saved) return text.trim();
	const apps = saved[1]!
		.split(', ')
		.map((app) => app.trim())
		.filter((app) => app !== '');
	return apps.length > 0 ? `Saved: ${apps.join(', ')}` : '';
}
