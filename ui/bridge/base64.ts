// Base64 both ways: the shell carries bodies, audio and files as text.
/** Standard Base64 (with or without padding) to bytes; throws on text that is not Base64. */
export function base64ToBytes(text: string): Uint8Array {
	const binary = atob(text);
	const bytes = new Uint8Array(binary.length);
	for (let i = 0; i < binary.length; i++) bytes[i] = binary.charCodeAt(i);
	return bytes;
}

/**
 * Bytes as standard padded Base64. Read in slices: spreading megabytes into one call overflows
 * the engine's argument stack.
 */
export function bytesToBase64(bytes: Uint8Array): string {
	let binary = '';
	for (let i = 0; i < bytes.length; i += 0x8000) {
		binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	}
	return btoa(binary);
}
