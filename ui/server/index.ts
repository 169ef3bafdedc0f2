// The page's client of the product server.
export {
	creditState,
	cutBase,
	serverApi,
	serverBase,
	serverRequest,
	ServerError,
	sessionToken,
	setSessionToken,
	type RequestOptions,
} from './client.svelte';
export type { ShellFetch, ShellRequest, ShellResponse } from './http';
