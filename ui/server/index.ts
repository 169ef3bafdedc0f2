// The page's client of the product server, and the shell's HTTP component every request of the
// page goes through. configureServerClient and resetServerClient are for the test suites.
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
