// Addresses the page does not show itself, opened in the user's own programs.
import { uiText } from './language.svelte';
import { nativeBridge } from './native';

// How GIO says that nothing on this computer opens such an address.
const NO_PROGRAM = /not supported|no application|default application|failed to find/i;

/**
 * Opens an http, https or mailto address in the system's default program. Rejects with a text
 * for the user: a desktop without a program for the address says so and what to do.
 */
export async function openUrl(url: string): Promise<void> {
	try {
		await nativeBridge.openUrl(url);
	} catch (failure) {
		const reason = failure instanceof Error ? failure.message : String(failure);
		if (!NO_PROGRAM.test(reason)) throw new Error(reason);
		const mail = /^mailto:/i.test(url);
		throw new Error(
			mail
				? uiText(
						`No program on this computer opens e-mail links. Set a default e-mail program in your desktop's settings, or write to ${url.slice(7)} yourself.`,
						`Ekkert forrit á þessari tölvu opnar póstföng. Veldu sjálfgefið póstforrit í stillingum skjáborðsins, eða skrifaðu sjálf(ur) á ${url.slice(7)}.`,
					)
				: uiText(
						`No web browser is set to open links on this computer. Set a default browser in your desktop's settings, or open ${url} in a browser yourself.`,
						`Enginn vafri er stilltur til að opna tengla á þessari tölvu. Veldu sjálfgefinn vafra í stillingum skjáborðsins, eða opnaðu ${url} sjálf(ur) í vafra.`,
					),
		);
	}
}
