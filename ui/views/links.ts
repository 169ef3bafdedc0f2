// Links never navigate the page: http, https and mailto open in the user's own programs, fragments
// are left to the page, and anything else does nothing. A link that cannot be opened says why.
import { errorText, openUrl, uiText } from '../bridge';
import { askChoice } from '../kit';

function notOpened(failure: unknown): void {
	void askChoice(
		uiText("The link couldn't be opened", 'Ekki tókst að opna tengilinn'),
		errorText(failure),
		[{ label: uiText('OK', 'Í lagi'), value: 'ok', kind: 'primary' }],
	).catch(() => {});
}

export function interceptLinks(
	target: Document,
	open: (url: string) => Promise<void> = openUrl,
	failed: (failure: unknown) => void = notOpened,
): () => void {
	const onClick = (event: MouseEvent) => {
		const link = (event.target as Element | null)?.closest?.('a[href]');
		if (!link) return;
		const href = link.getAttribute('href') ?? '';
		if (href.startsWith('#')) return;
		event.preventDefault();
		if (/^(https?|mailto):/i.test(href.trim())) open(href.trim()).catch(failed);
	};
	target.addEventListener('click', onClick, true);
	return () => target.removeEventListener('click', onClick, true);
}
