export type WindowRole = 'main' | 'banner' | 'pointer';

/** The window's role from its address's fragment, read once when the page starts. */
export function windowRole(hash: string): WindowRole {
	if (hash.startsWith('#overlay=')) return 'banner';
	if (hash === '#pointer') return 'pointer';
	return 'main';
}
