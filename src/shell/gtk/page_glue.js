// The page's side of the shell, in two halves put into every page of the program's own files (and
// into no other page) before any of the page's scripts runs:
//
// - this file runs in the shell's own script world, which shares the document but none of the
//   page's scripts: it alone holds the per-launch key and the channel to the shell, and it alone
//   takes events from the shell. The shell calls it with the key, which stays inside this closure:
//   the file is one function expression, called as glue(key).
// - page_bridge.js runs in the page's world and gives the page window.__TOLVY__; the halves talk
//   through DOM events whose details are JSON texts ("tolvy:call" in, "tolvy:reply" and
//   "tolvy:event" out), so no object and no key crosses between the worlds.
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
//       plugin:process|exit {code}, restart
//       plugin:updater|check, download, install, download_and_install (see shell/updater.h)
//     Resolves with the answer's JSON value (null for nothing); rejects with the error text
//     itself, a plain string.
//
//   listen(event, handler) -> unlisten()
//     Calls handler(payload) for every later event of that name until unlisten() is called.
//
// Elements with the attribute data-drag-region move the window when dragged with the left button.
(function (key) {
	'use strict';
	const channel =
		window.webkit && window.webkit.messageHandlers && window.webkit.messageHandlers.tolvy;
	if (!channel || window.__TOLVY_IN__) return;

	function ownDocument() {
		return location.protocol === 'tolvy:' && location.host === 'localhost';
	}

	function send(cmd, args) {
		return channel.postMessage({ key: key, cmd: cmd, args: args });
	}

	function tell(name, detail) {
		document.dispatchEvent(new CustomEvent(name, { detail: JSON.stringify(detail) }));
	}

	document.addEventListener('tolvy:call', function (event) {
		let request;
		try {
			request = JSON.parse(event.detail);
		} catch (error) {
			return;
		}
		if (!request || typeof request.cmd !== 'string' || typeof request.args !== 'string') return;
		const id = request.id;
		send(request.cmd, request.args).then(
			function (reply) {
				tell('tolvy:reply', { id: id, reply: String(reply) });
			},
			function (error) {
				tell('tolvy:reply', {
					id: id,
					failure: String(error && error.message ? error.message : error),
				});
			},
		);
	});

	// The shell's way in. The document is checked here, at delivery: a page of another origin that
	// is loading in the web view never gets an event.
	function deliver(event, payloadText) {
		if (!ownDocument()) return;
		tell('tolvy:event', [String(event), String(payloadText)]);
	}

	document.addEventListener(
		'mousedown',
		function (event) {
			if (event.button !== 0 || event.detail > 1) return;
			const target = event.target instanceof Element ? event.target : null;
			if (!target || !target.closest('[data-drag-region]')) return;
			event.preventDefault();
			send('plugin:window|start_dragging', '{}').catch(function () {});
		},
		true,
	);

	Object.defineProperty(window, '__TOLVY_IN__', {
		value: Object.freeze({ event: deliver }),
		enumerable: false,
		configurable: false,
		writable: false,
	});
})
