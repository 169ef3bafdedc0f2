// The records the back end's commands and events carry, as the page reads them.

/** A stored screen frame; times are Unix seconds. */
export interface FrameRow {
	id: number;
	ts: number;
	last_seen: number;
	app: string;
	title: string;
	text: string;
	/** Only search results carry one. */
	snippet: string | null;
}

/** A frame as exchanged between the user's computers. */
export interface SyncFrame {
	key: string;
	id: number;
	ts: number;
	lastSeen: number;
	app: string;
	title: string;
	text: string;
}

/** One display now: position and size in physical pixels, the image as Base64 JPEG. */
export interface ScreenSnapshot {
	screen: string;
	focused: boolean;
	app: string;
	title: string;
	x: number;
	y: number;
	w: number;
	h: number;
	text: string;
	jpeg: string;
}

/** A recognised word or line: its text and box as fractions 0 to 1 of the display image. */
export type TextBox = [text: string, x: number, y: number, w: number, h: number];

export interface WindowInfo {
	id: number;
	app: string;
	title: string;
	pid: number;
	minimized: boolean;
}

export interface RecorderStatus {
	running: boolean;
	text: string;
	saved: number;
}

export interface RecorderSettings {
	running?: boolean;
	interval?: number;
	excluded?: string[];
	/** Days the screen text is kept; 0 keeps it until the user deletes it. */
	textDays?: number;
}

export interface Permissions {
	screen: boolean;
	accessibility: boolean;
	microphone: boolean;
}

/** An SSH host; no port means 22, no identity the client's own default keys. */
export interface Target {
	host: string;
	user: string;
	port?: number | null;
	identity?: string | null;
}

export interface SshResult {
	code: number | null;
	stdout: string;
	stderr: string;
	timed_out: boolean;
}

/** A computer action's result, handed to the model unchanged. */
export type ToolContent = string | Record<string, unknown>[];

/** A request as the shell's HTTP component takes it: the body in base64, null for none. */
export interface HttpClientConfig {
	url: string;
	method: string;
	headers: [name: string, value: string][];
	data: string | null;
	connectTimeout: number;
	/** How many redirects the shell follows; left out for the shell's own bound. */
	maxRedirections?: number;
}

/** The status and headers of a sent request; its body is read with another call. */
export interface HttpAnswer {
	status: number;
	headers: [name: string, value: string][];
}
