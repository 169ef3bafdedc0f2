// Which banners the chat view shows above the conversation, in their fixed order.
import { type Permissions, uiText } from '../../bridge';
import type { IconName } from '../../kit';
import { type AccountUser, isNewerVersion } from '../../stores';

export type BannerAction =
	| 'download'
	| 'screen'
	| 'accessibility'
	| 'buy'
	| 'closeVoiceError'
	| 'stopGuidance'
	| 'stopAmbient';

export interface Banner {
	key: string;
	tint: 'blue' | 'orange' | 'purple' | 'red' | 'green' | 'teal';
	icon: IconName;
	text: string;
	button?: { label: string; action: BannerAction; tip?: string };
}

export interface BannerFacts {
	/** The running version, or empty while it is not known. */
	appVersion: string;
	latest: { version: string } | null;
	/** The update store has an update of its own to offer. */
	updateOffered: boolean;
	permissions: Permissions;
	allowControl: boolean;
	announcement: string;
	user: AccountUser | null;
	site: string;
	voice?: { error: string | null; ambient: boolean; hearing: boolean };
	guidanceTask?: string | null;
}

export function chatBanners(facts: BannerFacts): Banner[] {
	const banners: Banner[] = [];
	const latest = facts.latest?.version;
	// Only with a known running version: an unknown one would offer every version named.
	if (
		!facts.updateOffered &&
		latest &&
		facts.appVersion &&
		isNewerVersion(latest, facts.appVersion)
	) {
		const host = hostOf(facts.site);
		banners.push({
			key: 'update',
			tint: 'blue',
			icon: 'download',
			text: uiText(`Version ${latest} is available.`, `Útgáfa ${latest} er komin.`),
			button: {
				label: uiText('Download', 'Sækja'),
				action: 'download',
				tip: uiText(`Download the new version from ${host}`, `Sækja nýju útgáfuna á ${host}`),
			},
		});
	}
	const lacking: [keyof Permissions, boolean, string][] = [
		['screen', true, uiText('Screen recording', 'Skjáupptaka')],
		['accessibility', facts.allowControl, uiText('Accessibility', 'Aðgengi')],
	];
	for (const [kind, relevant, label] of lacking) {
		if (!relevant || facts.permissions[kind] !== false) continue;
		banners.push({
			key: `permission-${kind}`,
			tint: 'orange',
			icon: 'lock',
			text: `${uiText('Permission needed', 'Vantar heimild')}: ${label}`,
			button: { label: uiText('Open', 'Opna'), action: kind as BannerAction },
		});
	}
	if (facts.announcement) {
		banners.push({
			key: 'announcement',
			tint: 'purple',
			icon: 'megaphone',
			text: facts.announcement,
		});
	}
	const user = facts.user;
	if (user && !user.unlimited && (user.credits ?? 0) <= 0) {
		banners.push({
			key: 'credit',
			tint: 'red',
			icon: 'alert',
			text: uiText("You're out of credit.", 'Inneignin er búin.'),
			button: { label: uiText('Buy', 'Kaupa'), action: 'buy' },
		});
	}
	const voice = facts.voice;
	if (voice?.error) {
		banners.push({
			key: 'voice-error',
			tint: 'orange',
			icon: 'mute',
			text: voice.error,
			button: { label: uiText('Close', 'Loka'), action: 'closeVoiceError' },
		});
	}
	if (facts.guidanceTask) {
		banners.push({
			key: 'guidance',
			tint: 'green',
			icon: 'compass',
			text: `${uiText('Guiding', 'Leiðsögn')}: ${facts.guidanceTask}`,
			button: { label: uiText('Stop', 'Stöðva'), action: 'stopGuidance' },
		});
	}
	if (voice?.ambient) {
		banners.push({
			key: 'ambient',
			tint: 'teal',
			icon: voice.hearing ? 'mic' : 'ear',
			text: voice.hearing
				? uiText('Listening…', 'Hlusta…')
				: uiText('Always-listening is on', 'Stöðug hlustun virk'),
			button: { label: uiText('Stop', 'Stöðva'), action: 'stopAmbient' },
		});
	}
	return banners;
}

function hostOf(site: string): string {
	try {
		return new URL(site).host;
	} catch {
		return site;
	}
}

/** The download page for this system; Linux has its own. */
export function downloadPage(site: string, userAgent: string): string {
	const system = /Windows/.test(userAgent) ? 'windows' : /Linux/.test(userAgent) ? 'linux' : 'mac';
	return `${site.replace(/\/+$/, '')}/download/${system}`;
}
