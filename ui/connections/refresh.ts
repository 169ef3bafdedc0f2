// Bringing the connections up to date: legacy per-bot connections moved into the shared list,
// then the catalogue servers that hold a stored sign-in.
import { nativeBridge } from '../bridge';
import { newId, saveBots, team } from '../stores';
import { mcpCatalogue } from './catalogue';
import {
	connectionHost,
	connectionsState,
	saveCustomConnections,
	setConnectionSecret,
	type CustomConnection,
} from './store.svelte';

function entries(value: unknown): Record<string, unknown>[] {
	return Array.isArray(value)
		? value.filter(
				(item): item is Record<string, unknown> => Boolean(item) && typeof item === 'object',
			)
		: [];
}

const nonEmpty = (value: unknown): value is string => typeof value === 'string' && value !== '';

function parsed(address: string): URL | null {
	try {
		return new URL(address);
	} catch {
		return null;
	}
}

/**
 * Moves the remote tool servers and web APIs that older versions kept in each bot into the
 * shared list, their secrets into the credential store, and empties the bots' lists. An entry
 * whose address does not parse is left out; the others still move. A failure part way keeps
 * what moved before it (the next start moves only the rest).
 */
export async function migrateLegacyConnections(): Promise<void> {
	let changed = false;
	const custom = connectionsState.custom;
	const before = custom.length;
	try {
		await moveLegacy(custom, () => (changed = true));
	} finally {
		// The list first: the secrets leave the bots only once the connections that use them are kept.
		if (custom.length > before) saveCustomConnections();
		if (changed) saveBots();
	}
}

async function moveLegacy(custom: CustomConnection[], emptied: () => void): Promise<void> {
	for (const bot of team.bots) {
		for (const entry of entries(bot.mcpServers)) {
			const url = entry.url;
			if (!nonEmpty(url) || custom.some((connection) => connection.url === url)) continue;
			const address = parsed(url);
			if (!address) continue;
			const connection: CustomConnection = {
				id: newId(),
				name: nonEmpty(entry.name) ? entry.name : address.host,
				kind: 'mcp',
				url,
				headerName: '',
			};
			if (nonEmpty(entry.token)) await setConnectionSecret(connection.id, url, entry.token);
			custom.push(connection);
		}
		for (const entry of entries(bot.apis)) {
			const domain = entry.domain;
			if (!nonEmpty(domain)) continue;
			const url = domain.includes('://') ? domain : `https://${domain}`;
			if (!parsed(url)) continue;
			const host = connectionHost(domain);
			if (custom.some((c) => c.kind === 'api' && connectionHost(c.url) === host)) continue;
			const connection: CustomConnection = {
				id: newId(),
				name: domain,
				kind: 'api',
				url,
				headerName: typeof entry.headerName === 'string' ? entry.headerName : '',
			};
			if (nonEmpty(entry.headerValue))
				await setConnectionSecret(connection.id, url, entry.headerValue);
			custom.push(connection);
		}
		const legacy = (value: unknown) =>
			value !== undefined && !(Array.isArray(value) && value.length === 0);
		if (legacy(bot.mcpServers) || legacy(bot.apis)) {
			bot.mcpServers = [];
			bot.apis = [];
			emptied();
		}
	}
}

export async function refreshConnections(): Promise<void> {
	let failure: unknown = null;
	try {
		await migrateLegacyConnections();
	} catch (error) {
		failure = error ?? new Error('migration failed');
	}
	// Filled whatever became of the migration, so signed-in servers still reach the model.
	const stored = await Promise.all(
		mcpCatalogue.map((entry) => nativeBridge.secret(`mcp.${entry.id}`)),
	);
	connectionsState.connected = mcpCatalogue
		.filter((_, index) => Boolean(stored[index]))
		.map((entry) => entry.id);
	if (failure !== null) throw failure;
}
