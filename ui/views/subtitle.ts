import { uiText } from '../bridge/language.svelte';
import type { Bot } from '../stores/bots.svelte';

/** The one-line description under a bot's name in the sidebar. */
export function botSubtitle(bot: Bot, isMain: boolean): string {
	if (bot.schedule?.enabled) return `${bot.schedule.time} · ${bot.schedule.task}`;
	if (isMain) return uiText('Leads the team', 'Stýrir teyminu');
	const persona = String(bot.persona ?? '').replace(/^\s*(you are|þú ert)\s*/iu, '');
	const stop = persona.indexOf('.');
	return stop < 0 ? persona : persona.slice(0, stop + 1);
}
