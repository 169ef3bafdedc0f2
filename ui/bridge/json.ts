// Values of unknown shape as they come from the back end, the server and stored settings.
export type Json = Record<string, unknown>;

/** A plain object: not null, not an array. */
export const isRecord = (value: unknown): value is Json =>
	typeof value === 'object' && value !== null && !Array.isArray(value);

/** A string as it stands; anything else reads as the empty text. */
export const stringOrEmpty = (value: unknown): string => (typeof value === 'string' ? value : '');
