// The page's side of the shell, put into every page of the program's own files (and into no
// other page) before any of the page's scripts runs. The shell calls it with the per-launch key,
// which stays inside this closure: the file is one function expression, called as glue(key).
//
// window.__TOLVY__ holds what the page uses of the shell (ui/bridge/shell.ts):
//
//   invoke(cmd, args) -> Promise
//     One call: a program command ("memory_search", "log_ui", ...) or an operation of one of the
//     shell's components, named "plugin:{component}|{operation}":
//       plugin:app|version, name, identifier, bundle_type, shell_version,
//                 supports_multiple_windows
//       plugin:event|listen {event}, unlisten {event}, emit {event, payload},
//                   emit_to {target, event, payload}
//       plugin:window|show, set_focus, unminimize, start_dragging, toggle_maximize, scale_factor,
//                    inner_size, outer_size, inner_position, outer_position, is_visible, ...
//                    (each on the calling window, or on {label} when given)
//       plugin:webview|get_all_webviews, webview_position, webview_size, internal_toggle_devtools
//       plugin:http|fetch {clientConfig: {method, url, headers: [[name, value]], data: Base64 or
//                          null, connectTimeout: ms}} -> rid
//                  fetch_send {rid} -> {status, statusText, url, headers: [[name, value]], rid}
//                  fetch_read_body {rid} -> Base64 of the body
//                  fetch_cancel {rid}, fetch_cancel_body {rid}
//       plugin:opener|open_url {url}, reveal_item_in_dir {path}
//       plugin:notification|is_permission_granted, request_permission, permission_state,
//                          notify {options: {title, body}}
//       plugin:global-shortcut|register {shortcut} (or {shortcuts: [...]}), unregister,
//                             unregister_all, is_registered {shortcut}; each press and release
//                             of a registered shortcut reaches the registering page as the
//                             event "global-shortcut" with {shortcut, state: "Pressed" or
//                             "Released"}
//       plugin:autostart|enable, disable, is_enabled
//       plugin:process|restart
//     Resolves with the answer's JSON value (null for nothing); rejects with the error text
//     itself, a plain string.
//
//   listen(event, handler) -> unlisten()
//     Calls handler(payload) for every later event of that name until unlisten() is called.
//
// Elements with the attribute data-drag-region move the window when dragged with the left button.
(function (key) {
	'use strict';
	const channel = window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvy;
	if (!channel || window.__TOLVY__) return;

	function invoke(cmd, args) {
		let text;
		try {
			text = JSON.stringify(args === undefined || args === null ? {} : args);
		} catch (error) {
			return Promise.reject(String(error));
		}
		return channel.postMessage({ key: key, cmd: String(cmd), args: text }).then(
			function (reply) {
				const answer = JSON.parse(reply);
				if (Object.prototype.hasOwnProperty.call(answer, 'error')) throw answer.error;
				return answer.value;
			},
			function (error) {
				throw String(error && error.message ? error.message : error);
			},
		);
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

	// The shell's way in: the payload arrives as JSON text and is parsed here.
	function deliver(event, payloadText) {
		const handlers = listeners.get(event);
		if (!handlers) return;
		let payload;
		try {
			payload = JSON.parse(payloadText);
		} catch (error) {
			return;
		}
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
	}

	document.addEventListener(
		'mousedown',
		function (event) {
			if (event.button !== 0 || event.detail > 1) return;
			const target = event.target instanceof Element ? event.target : null;
			if (!target || !target.closest('[data-drag-region]')) return;
			event.preventDefault();
			invoke('plugin:window|start_dragging', {}).catch(function () {});
		},
		true,
	);

	Object.defineProperty(window, '__TOLVY__', {
		value: Object.freeze({ invoke: invoke, listen: listen }),
		enumerable: false,
		configurable: false,
		writable: false,
	});
	Object.defineProperty(window, '__TOLVY_IN__', {
		value: Object.freeze({ event: deliver }),
		enumerable: false,
		configurable: false,
		writable: false,
	});
})
