// The product server of the unit suites: `serverApi` answered from a table, in the page itself.
import { vi } from 'vitest';
import { serverApi } from '../server';

type Route = (body: Record<string, unknown>, query: URLSearchParams) => unknown;

/**
 * Answers `serverApi.json` from a table keyed "METHOD path" (the path without its query); an
 * answer that throws fails the request. Every request is kept in `sent`, in order.
 */
export function fakeServer(routes: Record<string, Route>) {
	const sent: { route: string; query: URLSearchParams; body: Record<string, unknown> }[] = [];
	vi.spyOn(serverApi, 'json').mockImplementation(async (path, method = 'GET', body) => {
		const [bare, search] = path.split('?');
		const route = `${method.toUpperCase()} ${bare}`;
		const query = new URLSearchParams(search ?? '');
		const given = structuredClone((body ?? {}) as Record<string, unknown>);
		sent.push({ route, query, body: given });
		const answer = routes[route];
		if (!answer) throw new Error(`no route ${route}`);
		return (await answer(given, query)) as never;
	});
	return {
		sent,
		/** The bodies sent to one route, in order. */
		bodies: (route: string) =>
			sent.filter((entry) => entry.route === route).map((entry) => entry.body),
	};
}
