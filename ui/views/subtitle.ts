// The short texts of the sidebar and the chat header: a bot's subtitle and the recorder's state.
import { languageState, uiText } from '../bridge';
import { aboutText, type Bot } from '../stores';

/**
 * What a bot does, for the user: a ready-made bot's own description, else its instructions
 * (written for the model) with a leading "You are" / "Þú ert" cut.
 */
export function botAbout(bot: Bot): string {
	const persona = String(bot.persona ?? '');
	return (
		aboutText(persona, languageState.lang === 'is' ? 'is' : 'en') ??
		persona.replace(/^\s*(you are|þú ert)\s*/iu, '')
	);
}

/** The one-line description under a bot's name in the sidebar. */
export function botSubtitle(bot: Bot, isMain: boolean): string {
	if (bot.schedule?.enabled) {
		const task = String(bot.schedule.task ?? '').trim();
		return task ? `${bot.schedule.time} · ${task}` : bot.schedule.time;
	}
	if (isMain) return uiText('Leads the team', 'Stýrir teyminu');
	const about = botAbout(bot);
	const stop = about.indexOf('.');
	return stop < 0 ? about : about.slice(0, stop + 1);
}

/**
 * The recorder's state as the chat header shows it after "Remembering screen": the saved
 * applications without blank names, and nothing for a "Saved: " that names none.
 */
export function recorderText(text: string): string {
	const saved = /^Saved:(.*)$/s.exec(text);
	if (!saved) {
		const state = text.trim();
		const known = RECORDER_STATES.get(state);
		return known ? uiText(state, known) : state;
	}
	const apps = saved[1]!
		.split(', ')
		.map((app) => app.trim())
		.filter((app) => app !== '');
	return apps.length > 0 ? `${uiText('Saved', 'Vistað')}: ${apps.join(', ')}` : '';
}

// The recorder's states as the back end writes them, with their Icelandic.
const RECORDER_STATES = new Map([
	['Paused', 'Í hléi'],
	['Idle', 'Aðgerðalaust'],
	['Capture failed', 'Skjámynd mistókst'],
	['Unchanged', 'Óbreytt'],
	['Screen recording permission needed', 'Vantar heimild til skjáupptöku'],
]);
