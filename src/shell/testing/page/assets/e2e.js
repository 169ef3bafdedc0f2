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
