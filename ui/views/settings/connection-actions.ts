// What the connections tab and the library do when asked: each question first, then the
// connections module's own operation. A cancelled question changes nothing.
import { uiText } from '../../bridge';
import {
	addCustomConnection,
	type ConnectionPreset,
	connectionPresets,
	type CustomConnection,
	disconnectGoogleAccount,
	disconnectGoogleService,
	disconnectMcp,
	removeCustomConnection,
} from '../../connections';
import { askChoice, confirmChoice } from '../../kit';
import type { GoogleAccount } from '../../stores';
import { emptyConnectionForm, type DrawerState } from './drawer.svelte';

const cancel = () => uiText('Cancel', 'Hætta við');

/** Disconnects a service from the accounts the user picks among those that granted it. */
export async function disconnectService(
	service: { id: string; name: string },
	accounts: GoogleAccount[],
): Promise<void> {
	let chosen: GoogleAccount[] = [];
	if (accounts.length > 1) {
		const ALL = '\u0000all';
		const CANCEL = '\u0000cancel';
		const value = await askChoice(
			uiText(`Disconnect ${service.name}`, `Aftengja ${service.name}`),
			uiText(
				'Which account should Tolvy stop using for this?',
				'Hvaða aðgang á Tolvy að hætta að nota fyrir þetta?',
			),
			[
				...accounts.map((account, index) => ({ label: account.email, value: String(index) })),
				{ label: uiText('All of them', 'Alla'), value: ALL, kind: 'danger' as const },
				{ label: cancel(), value: CANCEL },
			],
		);
		if (value === CANCEL) return;
		chosen = value === ALL ? accounts : [accounts[Number(value)]!];
	} else if (accounts.length === 1) {
		const [account] = accounts as [GoogleAccount];
		const sure = await confirmChoice(
			uiText(`Disconnect ${service.name}?`, `Aftengja ${service.name}?`),
			uiText(
				`Tolvy stops using ${service.name} for ${account.email}. Other Google services stay connected.`,
				`Tolvy hættir að nota ${service.name} fyrir ${account.email}. Aðrar Google-þjónustur haldast tengdar.`,
			),
			uiText('Disconnect', 'Aftengja'),
			cancel(),
			true,
		);
		if (!sure) return;
		chosen = [account];
	}
	for (const account of chosen) await disconnectGoogleService(account.id, service.id);
}

export async function disconnectAccount(account: GoogleAccount): Promise<void> {
	const sure = await confirmChoice(
		uiText(`Disconnect ${account.email} fully?`, `Aftengja ${account.email} alveg?`),
		uiText(
			"Tolvy's access to this Google account is removed and all its services are disconnected.",
			'Aðgangur Tolvy að þessum Google-aðgangi er fjarlægður og allar þjónustur hans aftengdar.',
		),
		uiText('Disconnect fully', 'Aftengja alveg'),
		cancel(),
		true,
	);
	if (sure) await disconnectGoogleAccount(account.id);
}

export async function disconnectCatalogueEntry(entry: { id: string; name: string }): Promise<void> {
	const sure = await confirmChoice(
		uiText(`Disconnect ${entry.name}?`, `Aftengja ${entry.name}?`),
		uiText(
			'Bots can no longer use it until you connect again.',
			'Bottarnir geta ekki notað hana fyrr en þú tengir aftur.',
		),
		uiText('Disconnect', 'Aftengja'),
		cancel(),
		true,
	);
	if (sure) await disconnectMcp(entry.id);
}

export async function removeConnection(connection: CustomConnection): Promise<void> {
	const sure = await confirmChoice(
		uiText(`Remove ${connection.name}?`, `Fjarlægja ${connection.name}?`),
		uiText(
			'The connection and its key are deleted from this computer.',
			'Tengingunni og lyklinum hennar er eytt af þessari tölvu.',
		),
		uiText('Remove', 'Fjarlægja'),
		cancel(),
		true,
	);
	if (sure) await removeCustomConnection(connection.id);
}

/** The Hostinger domain the custom card's mark looks for: the preset's own. */
const hostingerDomain = (() => {
	const preset = connectionPresets.find((entry) => entry.id === 'hostinger');
	try {
		return preset ? new URL(preset.url).hostname.split('.').slice(-2).join('.') : 'hostinger.com';
	} catch {
		return 'hostinger.com';
	}
})();

export function showsHostingerMark(connection: CustomConnection): boolean {
	return (
		connection.kind === 'api' &&
		connection.url.toLowerCase().includes(hostingerDomain.toLowerCase())
	);
}

/** A preset fills the form's kind, name, address and header, and gives the secret its hint. */
export function applyPreset(drawer: DrawerState, preset: ConnectionPreset, hint: string): void {
	Object.assign(drawer.form, {
		kind: preset.kind,
		name: preset.name,
		url: preset.url,
		headerName: preset.headerName,
	});
	drawer.secretHint = hint;
}

/**
 * Adds what the form holds. On success the form starts again with the same kind and the hint
 * goes; a failure leaves both as they were.
 */
export function addFromForm(drawer: DrawerState): Promise<void> {
	return drawer.runReported(async () => {
		const form = drawer.form;
		drawer.adding = true;
		try {
			const ssh = form.kind === 'ssh';
			await addCustomConnection(
				{
					kind: form.kind,
					name: form.name,
					url: form.url,
					headerName: form.kind === 'api' ? form.headerName.trim() : '',
					...(ssh && { identity: form.identity.trim(), confirm: form.confirm }),
				},
				ssh ? '' : form.secret.trim(),
			);
			drawer.form = emptyConnectionForm(form.kind);
			drawer.secretHint = '';
		} finally {
			drawer.adding = false;
		}
	});
}
