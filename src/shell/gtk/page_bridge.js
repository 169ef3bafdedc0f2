// The page's half of the shell's glue (see page_glue.js, the other half): window.__TOLVY__ in the
// page's own script world. It holds no key: each call goes as a "tolvy:call" DOM event to the
// glue in the shell's world, and the answer and the shell's events come back as DOM events.
(function () {
	'use strict';
	if (window.__TOLVY__) return;

	// call id -> {resolve, reject}
	const pending = new Map();
	let nextId = 1;

	document.addEventListener('tolvy:reply', function (event) {
		let reply;
		try {
			reply = JSON.parse(event.detail);
		} catch (error) {
			return;
		}
		const call = reply && pending.get(reply.id);
		if (!call) return;
		pending.delete(reply.id);
		if (typeof reply.failure === 'string') {
			call.reject(reply.failure);
			return;
		}
		let answer;
		try {
			answer = JSON.parse(reply.reply);
		} catch (error) {
			call.reject(String(error));
			return;
		}
		if (Object.prototype.hasOwnProperty.call(answer, 'error')) {
			call.reject(answer.error);
		} else {
			call.resolve(answer.value);
		}
	});

	function invoke(cmd, args) {
		let text;
		try {
			text = JSON.stringify(args === undefined || args === null ? {} : args);
		} catch (error) {
			return Promise.reject(String(error));
		}
		return new Promise(function (resolve, reject) {
			const id = nextId++;
			pending.set(id, { resolve: resolve, reject: reject });
			const detail = JSON.stringify({ id: id, cmd: String(cmd), args: text });
			document.dispatchEvent(new CustomEvent('tolvy:call', { detail: detail }));
		});
	}

	// event name -> set of handlers; the shell sends an event only to pages that listen to it.
	const listeners = new Map();

	function listen(event, handler) {
		const name = String(event);
		let handlers = listeners.get(name);
		if (!handlers) {
			handlers = new Set();
			listeners.set(name, handlers);
			invoke('plugin:event|listen', { event: name }).catch(function () {});
		}
		const own = function (payload) {
			handler(payload);
		};
		handlers.add(own);
		return function unlisten() {
			handlers.delete(own);
			if (handlers.size === 0 && listeners.get(name) === handlers) {
				listeners.delete(name);
				invoke('plugin:event|unlisten', { event: name }).catch(function () {});
			}
		};
	}

	document.addEventListener('tolvy:event', function (event) {
		let name, payload;
		try {
			const message = JSON.parse(event.detail);
			name = message[0];
			payload = JSON.parse(message[1]);
		} catch (error) {
			return;
		}
		const handlers = listeners.get(name);
		if (!handlers) return;
		for (const handler of Array.from(handlers)) {
			try {
				handler(payload);
			} catch (error) {
				// One failing listener must not keep the event from the others.
				setTimeout(function () {
					throw error;
				});
			}
		}
	});

	Object.defineProperty(window, '__TOLVY__', {
		value: Object.freeze({ invoke: invoke, listen: listen }),
		enumerable: false,
		configurable: false,
		writable: false,
	});
})();
