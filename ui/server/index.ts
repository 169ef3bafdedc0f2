// The page's client of the product server.
export {
	configureServerClient,
	creditState,
	cutBase,
	serverApi,
	serverBase,
	serverRequest,
	ServerError,
	sessionToken,
	resetServerClient,
	setSessionToken,
	type RequestOptions,
} from './client.svelte';
export { shellFetch, type ShellFetch, type ShellRequest, type ShellResponse } from './http';
