// Which of the page's windows this is, read from the address the back end opened it at.
export type WindowRole = 'main' | 'banner' | 'pointer';

/** The window's role from its address's fragment, read once when the page starts. */
export function windowRole(hash: string): WindowRole {
	if (hash.startsWith('#overlay=')) return 'banner';
	if (hash === '#pointer') return 'pointer';
	return 'main';
}

/** The banner window's text: the rest of the fragment, percent-decoded as UTF-8. */
export function bannerText(hash: string): string {
	const encoded = hash.slice('#overlay='.length);
	try {
		return decodeURIComponent(encoded);
	} catch {
		return encoded;
	}
}
