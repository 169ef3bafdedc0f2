// One line of a chat as the user sees it, and the record a support line carries.
export interface SupportRecord {
	ref: string;
	asked: string;
	error: string;
	bot: string;
	mode: string;
	level: string;
	acted: boolean;
	recent: string[];
}

export interface ChatLine {
	id: string;
	role: 'user' | 'assistant' | 'info';
	text: string;
	ts: number;
	origin?: string;
	images?: string[];
	files?: string[];
	support?: SupportRecord;
	/** Kept on the computer that made it: another computer's copy of the chat leaves it out. */
	local?: boolean;
}
