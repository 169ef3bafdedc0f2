// Links never navigate the page: http, https and mailto open in the user's own programs, fragments
// are left to the page, and anything else does nothing.
import { openUrl } from '../bridge';

export function interceptLinks(
	target: Document,
	open: (url: string) => Promise<void> = openUrl,
): () => void {
	const onClick = (event: MouseEvent) => {
		const link = (event.target as Element | null)?.closest?.('a[href]');
		if (!link) return;
		const href = link.getAttribute('href') ?? '';
		if (href.startsWith('#')) return;
		event.preventDefault();
		if (/^(https?|mailto):/i.test(href.trim())) open(href.trim()).catch(() => {});
	};
	target.addEventListener('click', onClick, true);
	return () => target.removeEventListener('click', onClick, true);
}
