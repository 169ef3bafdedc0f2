// The page of the program's end-to-end tests. It exercises the shell from the program's own page
// and reports what it saw by handing https://report.invalid/{kind}?{JSON} addresses to the
// default program, for which the test installs a stand-in that writes them down.
const shell = window.__TOLVY__;

async function settle(promise) {
	try {
		return { ok: true, value: await promise };
	} catch (error) {
		return { ok: false, error, type: typeof error };
	}
}

function address(kind, data) {
	return 'https://report.invalid/' + kind + '?' + encodeURIComponent(JSON.stringify(data));
}

function report(kind, data) {
	return shell.invoke('plugin:opener|open_url', { url: address(kind, data) });
}

async function roundTrips(count) {
	const times = [];
	for (let i = 0; i < count; i++) {
		const start = performance.now();
		await shell.invoke('recorder_status', {});
		times.push(performance.now() - start);
	}
	return times;
}

// The longest round trip of a command the event loop answers itself, as a call follows the
// last until `done()`: while the loop is stalled no call is answered.
async function longestWait(done) {
	const times = [];
	while (!done()) {
		const start = performance.now();
		await shell.invoke('recorder_status', {});
		times.push(performance.now() - start);
	}
	times.sort((a, b) => a - b);
	const longest = times.length ? times[times.length - 1] : 0;
	const p99 = times.length ? times[Math.floor(0.99 * (times.length - 1))] : 0;
	return { longest, p99, calls: times.length };
}

// With a large memory to search (the shell benchmark's), the event loop's longest stall with
// nothing else to do and while searches of the most common English words run; none otherwise.
async function searchStalls() {
	const stats = await settle(shell.invoke('memory_stats', {}));
	if (!stats.ok || stats.value[0] < 100000) return null;
	const idleUntil = performance.now() + 3000;
	const idle = await longestWait(() => performance.now() > idleUntil);
	const searches = [];
	for (const query of ['the', 'the of', 'the of and', 'the']) {
		let finished = false;
		const start = performance.now();
		const search = settle(
			shell.invoke('memory_search', {
				query,
				since: 0,
				until: 1e12,
				filterApp: null,
				limit: 15,
			}),
		).finally(() => (finished = true));
		const wait = await longestWait(() => finished);
		const result = await search;
		searches.push({
			query,
			ms: performance.now() - start,
			rows: result.ok ? result.value.length : String(result.error),
			...wait,
		});
	}
	return { idle, searches };
}

async function mainPage() {
	const status = await settle(shell.invoke('recorder_status', {}));
	const firstAnswer = performance.timeOrigin + performance.now();
	const version = await settle(shell.invoke('plugin:app|version', {}));
	const unknown = await settle(shell.invoke('no_such_command', {}));
	const badArgs = await settle(shell.invoke('pointer', { x: 'left', y: 1 }));
	const starts = Number(localStorage.getItem('starts') || '0') + 1;
	localStorage.setItem('starts', String(starts));
	shell.listen('global-shortcut', (payload) => {
		report('shortcut', payload);
		if (payload.shortcut === 'Alt+Shift+Space') {
			if (payload.state === 'Pressed') shell.invoke('plugin:process|restart', {});
		} else if (payload.state === 'Pressed') {
			Promise.all([
				settle(shell.invoke('overlay', { text: 'A b é' })),
				settle(shell.invoke('pointer', { x: 500, y: 400 })),
			]).then(([overlay, pointer]) => report('windows', { overlay, pointer }));
		}
	});
	const registered = await settle(
		shell.invoke('plugin:global-shortcut|register', { shortcuts: ['Alt+Space', 'Alt+Shift+Space'] }),
	);
	const latencies = await roundTrips(200);
	const stalls = await searchStalls();
	await report('ready', {
		status,
		version,
		unknown,
		badArgs,
		registered,
		starts,
		inlineRan: window.inlineRan === true,
		firstAnswer,
		latencies,
		stalls,
	});
}

async function pointerPage() {
	// The pointer window is in no capability: it reports through a navigation, which the
	// navigation guard hands to the default program.
	const version = await settle(shell.invoke('plugin:app|version', {}));
	const status = await settle(shell.invoke('recorder_status', {}));
	location.href = address('pointer', { version, status });
}

const hash = location.hash;
if (hash.startsWith('#overlay=')) {
	report('overlay', { hash, text: decodeURIComponent(hash.slice('#overlay='.length)) });
} else if (hash === '#pointer') {
	pointerPage();
} else {
	mainPage();
}
