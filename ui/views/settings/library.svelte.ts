// The library's rules: what a search shows, which cards a bot gets, and adding a copy.
import { sessionFor } from '../../agent';
import type { McpCatalogueEntry } from '../../connections';
import { addBot, type Bot, newId, saveBots, team, templates } from '../../stores';

/** Shown when the search is empty or one of the texts holds it, both in lower case. */
export function matchesSearch(search: string, ...texts: string[]): boolean {
	const wanted = search.toLowerCase();
	return wanted === '' || texts.some((text) => text.toLowerCase().includes(wanted));
}

export const GOOGLE_SEARCH_TEXT = 'google gmail calendar drive docs sheets';

export interface LibraryCard {
	/** By source and place: two bots may share a name. */
	key: string;
	bot: Bot;
}

/** The administrators' bots, then the ready-made ones of the current language. */
export function libraryCards(ready: Bot[] = templates()): LibraryCard[] {
	return [
		...team.adminBots.map((bot, index) => ({ key: `admin:${index}`, bot })),
		...ready.map((bot, index) => ({ key: `ready:${index}`, bot })),
	];
}

export function botMatches(search: string, bot: Bot): boolean {
	return matchesSearch(search, bot.name, bot.persona);
}

export function entryMatches(search: string, entry: McpCatalogueEntry): boolean {
	return matchesSearch(search, entry.name, ...entry.blurb);
}

/** Added when one of the user's own bots, not an administrators' one, has that name. */
export function alreadyAdded(bot: Bot): boolean {
	return team.bots.some((own) => own.name === bot.name && !own.fromAdmin);
}

/**
 * Adds a copy of the bot to the user's team and makes it the current one. A copy of an
 * administrators' bot comes with its schedule off, to run only once the user turns it on.
 */
export function addLibraryBot(bot: Bot): Bot {
	const copy: Bot = { ...$state.snapshot(bot), id: newId(), fromAdmin: false };
	if (bot.fromAdmin) copy.schedule.enabled = false;
	addBot(copy);
	sessionFor(copy);
	team.currentId = copy.id;
	saveBots();
	return copy;
}
