// Adding, removing and using the user's own connections: remote tool servers, web APIs and SSH
// servers.
import { nativeBridge, uiText } from '../bridge';
import { newId } from '../stores';
import { sshExampleHost } from './catalogue';
import { discoverSignIn, signInMcp, type AuthServerMetadata } from './oauth';
import {
	connectionHost,
	connectionSecret,
	connectionsState,
	saveCustomConnections,
	setConnectionSecret,
	type ConnectionKind,
	type CustomConnection,
} from './store.svelte';

export interface NewConnection {
	kind: ConnectionKind;
	name: string;
	url: string;
	headerName?: string;
	identity?: string;
	confirm?: boolean;
}

// user@host with an optional ":port"; the host is the shortest run that leaves only the port.
const SSH_TARGET = /^([A-Za-z0-9._-]+)@([A-Za-z0-9.\-_:[\]]+?)(?::(\d+))?$/;
const SSH_TEST_TIMEOUT_S = 20;
const REASON_LIMIT = 300;

function nameTaken(name: string): boolean {
	const wanted = name.toLowerCase();
	return connectionsState.custom.some((connection) => connection.name.toLowerCase() === wanted);
}

function taken(): Error {
	return new Error(
		uiText('A connection with that name already exists.', 'Tenging með þessu nafni er þegar til.'),
	);
}

async function addSsh(fields: NewConnection, name: string, url: string): Promise<void> {
	const match = SSH_TARGET.exec(url);
	if (!match) {
		throw new Error(
			uiText(
				`Write the server as user@host, e.g. deploy@${sshExampleHost}`,
				`Skrifaðu þjóninn sem notandi@hýsill, t.d. deploy@${sshExampleHost}`,
			),
		);
	}
	if (nameTaken(name)) throw taken();
	const [, user, host, port] = match as unknown as [string, string, string, string | undefined];
	const connection: CustomConnection = {
		...fields,
		name,
		url,
		id: newId(),
		headerName: '',
		identity: (fields.identity ?? '').trim(),
		user,
		host,
		port: port === undefined ? 22 : Number(port),
		confirm: fields.confirm ?? true,
	};
	const result = await nativeBridge.ssh(
		{ host, user, port: connection.port, identity: connection.identity || null },
		'echo tolvy-ok',
		SSH_TEST_TIMEOUT_S,
	);
	if (!result.stdout.includes('tolvy-ok')) {
		const reason =
			result.stderr.trim().slice(0, REASON_LIMIT).trim() || uiText('no answer', 'ekkert svar');
		throw new Error(
			uiText(
				`Couldn't sign in to ${user}@${host}: ${reason}. Tolvy signs in with your SSH key (e.g. ~/.ssh/id_ed25519); passwords aren't supported.`,
				`Náði ekki að skrá inn á ${user}@${host}: ${reason}. Tolvy skráir sig inn með SSH-lyklinum þínum (t.d. ~/.ssh/id_ed25519); lykilorð eru ekki studd.`,
			),
		);
	}
	connectionsState.custom.push(connection);
	saveCustomConnections();
}

async function addWeb(
	fields: NewConnection,
	name: string,
	url: string,
	secret: string,
): Promise<void> {
	if (!/^https:\/\//i.test(url)) {
		throw new Error(
			uiText('The address must start with https://', 'Slóðin verður að byrja á https://'),
		);
	}
	if (nameTaken(name)) throw taken();
	const { identity: _identity, confirm: _confirm, ...rest } = fields;
	const connection: CustomConnection = {
		...rest,
		name,
		url,
		id: newId(),
		headerName: fields.kind === 'api' ? (fields.headerName ?? '').trim() : '',
	};
	if (secret !== '') {
		await setConnectionSecret(connection.id, url, secret);
	} else if (fields.kind === 'mcp') {
		let metadata: AuthServerMetadata | null = null;
		try {
			metadata = await discoverSignIn(url);
		} catch {
			// A server without sign-in metadata needs no authorisation.
		}
		if (metadata) {
			await signInMcp({ id: connection.id, name, url }, metadata);
			connection.oauth = true;
		}
	}
	connectionsState.custom.push(connection);
	saveCustomConnections();
}

/** Checks, tests or signs in, and adds one custom connection; a failure adds nothing. */
export async function addCustomConnection(fields: NewConnection, secret: string): Promise<void> {
	const name = fields.name.trim();
	const url = fields.url.trim();
	if (name === '')
		throw new Error(uiText('Give the connection a name.', 'Gefðu tengingunni nafn.'));
	if (fields.kind === 'ssh') await addSsh(fields, name, url);
	else await addWeb(fields, name, url, secret);
}

/** Forgets a connection and every credential stored for it. */
export async function removeCustomConnection(id: string): Promise<void> {
	await setConnectionSecret(id, '', '');
	await nativeBridge.setSecret(`mcp.${id}`, '');
	connectionsState.custom = connectionsState.custom.filter((connection) => connection.id !== id);
	saveCustomConnections();
}

/** The API connection that serves a request's host (or a parent domain of it) and its header. */
export async function apiAuthFor(
	url: URL,
): Promise<{ name: string; headers: Record<string, string> } | null> {
	const host = url.hostname.toLowerCase();
	const connection = connectionsState.custom.find((entry) => {
		if (entry.kind !== 'api') return false;
		const own = connectionHost(entry.url);
		return host === own || host.endsWith(`.${own}`);
	});
	if (!connection) return null;
	const headers: Record<string, string> = {};
	const secret = await connectionSecret(connection);
	if (secret !== '') headers[connection.headerName || 'Authorization'] = secret;
	return { name: connection.name, headers };
}
