// New versions of the program: the checks, the download, the install and the restart. On Windows
// the page reads the manifest itself and the back end swaps the program; elsewhere the shell's
// updater does the whole job. Either way a program file replaced from outside (a package manager,
// another updater) only needs a restart.
import { errorText, listen, nativeBridge, stringOrEmpty, uiText } from '../../bridge';
import { cutBase, serverBase, shellFetch, type ShellFetch } from '../../server';

export type UpdatePhase = 'idle' | 'downloading' | 'ready' | 'installing' | 'error';

export const updateState = $state({
	available: null as string | null,
	notes: '',
	phase: 'idle' as UpdatePhase,
	progress: 0,
	status: null as string | null,
	dismissed: false,
	local: false,
	current: '',
	checking: false,
});

export const CHECK_EVERY_MS = 900_000;
export const FOCUS_GAP_MS = 300_000;
export const REPLACED_EVERY_MS = 60_000;
const CONNECT_TIMEOUT_MS = 15_000;

// Chosen once: the user agent of a Windows web view names Windows.
const windowsPath = typeof navigator !== 'undefined' && navigator.userAgent.includes('Windows');

let windowsUpdate: { url: string; signature: string } | null = null;
// The shell's updater keeps the offer it found; this is its answer.
let shellUpdate: { version: string; notes: string } | null = null;
let lastCheck = 0;
let fetcher: ShellFetch = shellFetch;

/** For tests: another HTTP seam for the manifest. */
export function configureUpdates(options: { fetch: ShellFetch }): void {
	fetcher = options.fetch;
}

let installed = false;

/** Reads the running program's version into the state, once; the page's start calls it. */
export function installUpdates(): void {
	if (installed) return;
	installed = true;
	void appVersion().then((version) => {
		if (version) updateState.current = version;
	});
}

async function appVersion(): Promise<string> {
	try {
		return stringOrEmpty(await nativeBridge.appVersion());
	} catch {
		return '';
	}
}

// A field of the manifest or of the shell's answer: its text, a number (a version written as 2)
// as its text, anything else as the empty text.
const text = (value: unknown) => (typeof value === 'number' ? String(value) : stringOrEmpty(value));

/** Whether version a is newer than b by their first three numbers. */
export function isNewerRelease(a: string, b: string): boolean {
	const left = a.split('.');
	const right = b.split('.');
	for (let i = 0; i < 3; i++) {
		const x = i < left.length ? Number(left[i]) : 0;
		const y = i < right.length ? Number(right[i]) : 0;
		// Not a number differs from everything and is greater than nothing.
		if (Number.isNaN(x) || Number.isNaN(y)) return false;
		if (x !== y) return x > y;
	}
	return false;
}

function offer(version: string, notes: string): void {
	if (version !== updateState.available) updateState.dismissed = false;
	updateState.available = version;
	updateState.notes = notes;
}

async function checkManifest(): Promise<void> {
	const response = await fetcher({
		url: `${cutBase(serverBase)}/downloads/tolvy-latest.json`,
		method: 'GET',
		headers: [],
		connectTimeout: CONNECT_TIMEOUT_MS,
	});
	if (response.status < 200 || response.status > 299) {
		throw new Error(
			uiText(`the server answered ${response.status}`, `þjónninn svaraði ${response.status}`),
		);
	}
	const manifest = JSON.parse(new TextDecoder().decode(await response.bytes())) as Record<
		string,
		unknown
	>;
	const entry = manifest?.['windows-zip'] as Record<string, unknown> | undefined;
	const url = text(entry?.url);
	const signature = text(entry?.signature);
	const version = text(manifest.version);
	if (!url || !signature || !isNewerRelease(version, await appVersion())) return;
	windowsUpdate = { url, signature };
	offer(version, text(manifest.notes));
}

async function checkShell(): Promise<void> {
	const found = await nativeBridge.updateCheck();
	if (!found || typeof found !== 'object') return;
	shellUpdate = { version: text(found.version), notes: text(found.notes) };
	offer(shellUpdate.version, shellUpdate.notes);
}

/** One check; its failures are silent and the next check tries again. */
export async function runUpdateCheck(): Promise<void> {
	try {
		await (windowsPath ? checkManifest() : checkShell());
	} catch {
		// A network error, a bad answer or an HTTP-only development server: nothing to offer.
	}
}

function maybeCheckForUpdates(gap: number): void {
	if (Date.now() - lastCheck < gap) return;
	if (updateState.phase === 'downloading' || updateState.phase === 'installing') return;
	lastCheck = Date.now();
	void runUpdateCheck();
}

async function askReplaced(): Promise<void> {
	if (updateState.local) return;
	let replaced = false;
	try {
		replaced = (await nativeBridge.appReplaced()) === true;
	} catch {
		// Asked again at the next tick.
	}
	if (!replaced || updateState.local) return;
	updateState.local = true;
	updateState.dismissed = false;
	updateState.available ??= uiText('new', 'ný');
	updateState.phase = 'ready';
}

let stopChecks: (() => void) | null = null;

/** The automatic checks: at once, every 15 minutes, on focus at most every 5 minutes. */
export function startUpdateChecks(): void {
	if (stopChecks) return;
	maybeCheckForUpdates(0);
	const every = setInterval(() => maybeCheckForUpdates(0), CHECK_EVERY_MS);
	const onFocus = () => maybeCheckForUpdates(FOCUS_GAP_MS);
	const onVisible = () => {
		if (document.visibilityState === 'visible') onFocus();
	};
	window.addEventListener('focus', onFocus);
	document.addEventListener('visibilitychange', onVisible);
	const replaced = setInterval(() => {
		if (updateState.local) clearInterval(replaced);
		else void askReplaced();
	}, REPLACED_EVERY_MS);
	stopChecks = () => {
		clearInterval(every);
		clearInterval(replaced);
		window.removeEventListener('focus', onFocus);
		document.removeEventListener('visibilitychange', onVisible);
	};
}

/** Ends the automatic checks until the next start; what was found stays offered. */
export function stopUpdateChecks(): void {
	stopChecks?.();
	stopChecks = null;
}

/** A check the user asked for: brings a put-off update back. */
export async function checkForUpdates(): Promise<boolean> {
	updateState.checking = true;
	lastCheck = Date.now();
	// The user is told when the check itself failed, never that a version is the latest.
	try {
		await (windowsPath ? checkManifest() : checkShell());
	} catch (failure) {
		throw new Error(
			uiText(
				`Couldn't check for updates: ${errorText(failure)}`,
				`Ekki tókst að athuga uppfærslur: ${errorText(failure)}`,
			),
		);
	} finally {
		updateState.checking = false;
	}
	if (updateState.available !== null) updateState.dismissed = false;
	return updateState.available !== null;
}

function downloadFailed(failure: unknown): void {
	// A program replaced meanwhile is ready by a restart alone: the failed download changes nothing.
	if (updateState.local) return;
	updateState.phase = 'error';
	updateState.status = uiText(
		`The update couldn't be downloaded: ${errorText(failure)}`,
		`Ekki tókst að sækja uppfærsluna: ${errorText(failure)}`,
	);
}

export async function downloadUpdate(): Promise<void> {
	if (updateState.phase === 'downloading') return;
	if (windowsPath && windowsUpdate) {
		updateState.phase = 'downloading';
		updateState.progress = 0;
		updateState.status = null;
		try {
			await nativeBridge.windowsUpdateDownload(windowsUpdate.url, windowsUpdate.signature);
			updateState.progress = 1;
			updateState.phase = 'ready';
		} catch (failure) {
			downloadFailed(failure);
		}
		return;
	}
	if (!shellUpdate) return;
	updateState.phase = 'downloading';
	updateState.progress = 0;
	updateState.status = null;
	let length = 0;
	let received = 0;
	// Heard before the download starts, so its first event is never missed.
	const unlisten = listen('updater-download', (payload) => {
		const event = payload as { event?: string; data?: Record<string, unknown> } | null;
		if (event?.event === 'Started') {
			const total = event.data?.contentLength;
			length = typeof total === 'number' && total > 0 ? total : 0;
		} else if (event?.event === 'Progress') {
			const chunk = event.data?.chunkLength;
			if (typeof chunk === 'number') received += chunk;
			updateState.progress = length > 0 ? Math.min(1, received / length) : 0;
		}
	});
	try {
		await nativeBridge.updateDownload();
		updateState.phase = 'ready';
	} catch (failure) {
		downloadFailed(failure);
	} finally {
		unlisten();
	}
}

export async function installUpdate(): Promise<void> {
	if (updateState.phase !== 'ready') return;
	updateState.phase = 'installing';
	try {
		if (updateState.local) {
			await nativeBridge.restart();
		} else if (windowsPath && windowsUpdate) {
			await nativeBridge.windowsUpdateApply();
		} else if (shellUpdate) {
			await nativeBridge.updateInstall();
			await nativeBridge.restart();
		}
	} catch (failure) {
		updateState.phase = 'error';
		updateState.status = uiText(
			`The update couldn't be installed: ${errorText(failure)}`,
			`Ekki tókst að setja uppfærsluna upp: ${errorText(failure)}`,
		);
	}
}

export function dismissUpdate(): void {
	updateState.dismissed = true;
}

/** The banner's bold title. */
export function bannerTitle(): string {
	if (updateState.local) return uiText('New version installed', 'Ný útgáfa uppsett');
	const version = updateState.available ?? '';
	return updateState.phase === 'ready'
		? uiText(`Version ${version} is ready`, `Útgáfa ${version} er tilbúin`)
		: uiText(`Version ${version} is available`, `Útgáfa ${version} er komin`);
}

/** The banner's small line under the title. */
export function bannerLine(): string {
	switch (updateState.phase) {
		case 'downloading': {
			const { progress } = updateState;
			const percent = progress > 0 && progress < 1 ? `${Math.round(progress * 100)}%` : '';
			return uiText('Downloading in the background…', 'Sæki í bakgrunni…') + percent;
		}
		case 'ready':
			return uiText('Restart when it suits you.', 'Endurræstu þegar þér hentar.');
		case 'installing':
			return uiText('Restarting…', 'Endurræsi…');
		case 'error':
			return updateState.status ?? '';
		default: {
			const first = (updateState.notes.split(/\r?\n/)[0] ?? '').slice(0, 80);
			return (
				first ||
				uiText('Tolvy keeps running while it downloads.', 'Tolvy keyrir áfram á meðan hún er sótt.')
			);
		}
	}
}
