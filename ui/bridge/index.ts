// The page's lowest layer: the back end's commands (each a typed method of nativeBridge) and
// events, the UI language, error forwarding.
export { listen, NO_SHELL, type Shell } from './shell';
export { nativeBridge, type NativeBridge } from './native';
export { onHearing, onRecorderStatus, onScreenChanged, onUtterance } from './events';
export {
	languageState,
	onLanguageChange,
	setLanguage,
	uiCount,
	uiLocale,
	uiNumber,
	uiText,
	type Language,
} from './language.svelte';
export { errorText, installErrorHooks, logUi } from './errors';
export { isRecord, type Json, stringOrEmpty } from './json';
export { base64ToBytes, bytesToBase64 } from './base64';
export { openUrl } from './opener';
export type * from './types';
