// Put into every page of the program's own files by the opener: a left click that the page has
// not handled, made without Alt or the Super key, on a link meant for a new window (target
// "_blank", or any link while Ctrl or Shift is held) with an http, https, mailto or tel address
// opens the link in the default program instead of following it.
(function () {
	'use strict';
	window.addEventListener('click', function (event) {
		if (event.defaultPrevented || event.button !== 0 || event.altKey || event.metaKey) return;
		const link = event.target instanceof Element ? event.target.closest('a[href]') : null;
		if (!link) return;
		if (!(link.target === '_blank' || event.ctrlKey || event.shiftKey)) return;
		let url;
		try {
			url = new URL(link.href, document.baseURI);
		} catch (error) {
			return;
		}
		if (['http:', 'https:', 'mailto:', 'tel:'].indexOf(url.protocol) < 0) return;
		event.preventDefault();
		window.__TOLVY__.invoke('plugin:opener|open_url', { url: url.href }).catch(function () {});
	});
})();
