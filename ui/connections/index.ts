// Google accounts, remote tool servers and the user's own connections, shared by every bot.
import { setGoogleStatusRefresh } from '../stores';
import { refreshGoogleStatus } from './google';

export {
	connectionPresets,
	googleServiceIds,
	googleServices,
	inLanguage,
	mcpCatalogue,
	sshExampleHost,
	type ConnectionPreset,
	type GoogleService,
	type McpCatalogueEntry,
	type TextPair,
} from './catalogue';
export {
	apiConnections,
	connectionHost,
	connectionsState,
	loadCustomConnections,
	normaliseConnections,
	saveCustomConnections,
	setConnectionConfirm,
	setConnectionSecret,
	sshConnections,
	type ConnectionKind,
	type CustomConnection,
} from './store.svelte';
export { migrateLegacyConnections, refreshConnections } from './refresh';
export {
	addCustomConnection,
	apiAuthFor,
	removeCustomConnection,
	type NewConnection,
} from './custom';
export {
	base64Url,
	disconnectMcp,
	discoverSignIn,
	fetchJson,
	mcpAccessToken,
	mcpServerLabels,
	mcpServerList,
	mcpServerName,
	OAuthError,
	postForm,
	randomToken,
	signInMcp,
	type AuthServerMetadata,
	type McpServerList,
	type McpTokenRecord,
} from './oauth';
/** Hands the Google status refresh to the account store; called once at the page's start. */
export function installConnections(): void {
	setGoogleStatusRefresh(refreshGoogleStatus);
}

export {
	connectGoogle,
	disconnectGoogleAccount,
	disconnectGoogleService,
	googleStatusOf,
	refreshGoogleStatus,
} from './google';
