// The page-wide connections store: the signed-in catalogue servers, the running sign-in and the
// user's custom connections, with their secrets in the credential store.
import { nativeBridge, stringOrEmpty, uiText } from '../bridge';

export type ConnectionKind = 'mcp' | 'api' | 'ssh';

export interface CustomConnection {
	id: string;
	name: string;
	kind: ConnectionKind;
	/** mcp and api: an https address; ssh: user@host with an optional ":port". */
	url: string;
	/** api: the header that carries the secret, empty meaning "Authorization"; else empty. */
	headerName: string;
	identity?: string;
	confirm?: boolean;
	user?: string;
	host?: string;
	port?: number;
	/** mcp: signed in with OAuth; its tokens are the record `mcp.<id>`. */
	oauth?: boolean;
}

const STORAGE_KEY = 'customConnections';
// Which host each stored secret was entered for. Kept on this computer only: a synced list may
// give a connection another address, and its secret must not follow it there.
const SECRET_HOSTS_KEY = 'connectionSecretHosts';

const KINDS: readonly string[] = ['mcp', 'api', 'ssh'];

/**
 * The custom connections of a stored or synced document: entries that are not records with an id,
 * a name, a known kind and an address are dropped; missing optional fields get their defaults.
 */
export function normaliseConnections(value: unknown): CustomConnection[] {
	if (!Array.isArray(value)) return [];
	const out: CustomConnection[] = [];
	for (const item of value) {
		if (!item || typeof item !== 'object') continue;
		const entry = item as Record<string, unknown>;
		const { id, name, kind, url } = entry;
		if (typeof id !== 'string' || id === '' || typeof name !== 'string' || name === '') continue;
		if (typeof kind !== 'string' || !KINDS.includes(kind) || typeof url !== 'string') continue;
		const connection: CustomConnection = {
			...entry,
			id,
			name,
			kind: kind as ConnectionKind,
			url,
			headerName: stringOrEmpty(entry.headerName),
		};
		if (kind === 'ssh') {
			connection.identity = stringOrEmpty(entry.identity);
			connection.confirm = entry.confirm !== false;
			connection.user = stringOrEmpty(entry.user);
			connection.host = stringOrEmpty(entry.host);
			const port = entry.port;
			connection.port =
				typeof port === 'number' && Number.isInteger(port) && port > 0 && port < 65536 ? port : 22;
		}
		if (kind === 'mcp' && entry.oauth !== true) delete connection.oauth;
		out.push(connection);
	}
	return out;
}

/** The stored list; a missing, unreadable or malformed document gives an empty or shortened list. */
export function loadCustomConnections(): CustomConnection[] {
	try {
		const stored = localStorage.getItem(STORAGE_KEY);
		return stored === null ? [] : normaliseConnections(JSON.parse(stored));
	} catch {
		return [];
	}
}

export const connectionsState = $state<{
	connected: string[];
	working: string | null;
	custom: CustomConnection[];
}>({ connected: [], working: null, custom: loadCustomConnections() });

export function saveCustomConnections(): void {
	localStorage.setItem(STORAGE_KEY, JSON.stringify($state.snapshot(connectionsState.custom)));
}

/** The lower-case host of an address; "https://" is assumed when it names no scheme. */
export function connectionHost(address: string): string {
	try {
		return new URL(address.includes('://') ? address : `https://${address}`).hostname.toLowerCase();
	} catch {
		return address.toLowerCase();
	}
}

export function apiConnections(): CustomConnection[] {
	return connectionsState.custom.filter((connection) => connection.kind === 'api');
}

export function sshConnections(): CustomConnection[] {
	return connectionsState.custom.filter((connection) => connection.kind === 'ssh');
}

export function setConnectionConfirm(id: string, confirm: boolean): void {
	const connection = connectionsState.custom.find((entry) => entry.id === id);
	if (!connection) return;
	connection.confirm = confirm;
	saveCustomConnections();
}

function secretHosts(): Record<string, string> {
	try {
		const parsed: unknown = JSON.parse(localStorage.getItem(SECRET_HOSTS_KEY) ?? '{}');
		return parsed && typeof parsed === 'object' && !Array.isArray(parsed)
			? (parsed as Record<string, string>)
			: {};
	} catch {
		return {};
	}
}

function bindSecret(id: string, host: string | null): void {
	const hosts = secretHosts();
	if (host === null) delete hosts[id];
	else hosts[id] = host;
	localStorage.setItem(SECRET_HOSTS_KEY, JSON.stringify(hosts));
}

/** Stores the secret of a custom connection for the host of the address it was entered with. */
export async function setConnectionSecret(
	id: string,
	address: string,
	value: string,
): Promise<void> {
	bindSecret(id, value === '' ? null : connectionHost(address));
	const account = `custom.${id}`;
	await nativeBridge.setSecret(account, value);
	// A desktop without a keyring drops the write without a word: read it back before saying so.
	if (value.trim() !== '' && (await nativeBridge.secret(account)) !== value.trim()) {
		bindSecret(id, null);
		throw new Error(
			uiText(
				"Couldn't store the key in the keyring",
				'Ekki tókst að geyma lykilinn í lyklakippunni',
			),
		);
	}
}

/** The secret of a custom connection, or "" when none is stored or it was entered for another host. */
export async function connectionSecret(connection: CustomConnection): Promise<string> {
	if (secretHosts()[connection.id] !== connectionHost(connection.url)) return '';
	return (await nativeBridge.secret(`custom.${connection.id}`)) ?? '';
}
