// The fixed tables of connections: Google's services, the ready-made remote tool servers and the
// quick-add presets. A pair is English / Icelandic.
import { uiText } from '../bridge';

export type TextPair = readonly [english: string, icelandic: string];

/** The pair in the current UI language. */
export function inLanguage(pair: TextPair): string {
	return uiText(pair[0], pair[1]);
}

export interface GoogleService {
	id: string;
	name: TextPair;
	blurb: TextPair;
}

export const googleServices: readonly GoogleService[] = [
	{
		id: 'gmail',
		name: ['Gmail', 'Gmail'],
		blurb: ['Read, sort and send email', 'Lesa, flokka og senda póst'],
	},
	{
		id: 'calendar',
		name: ['Google Calendar', 'Google Dagatal'],
		blurb: ['Events and meetings', 'Viðburðir og fundir'],
	},
	{
		id: 'drive',
		name: ['Google Drive', 'Google Drive'],
		blurb: ['Find and read files', 'Finna og lesa skjöl'],
	},
	{ id: 'docs', name: ['Google Docs', 'Google Docs'], blurb: ['Write documents', 'Skrifa skjöl'] },
	{
		id: 'sheets',
		name: ['Google Sheets', 'Google Sheets'],
		blurb: ['Read and fill in spreadsheets', 'Lesa og fylla út töflur'],
	},
	{
		id: 'slides',
		name: ['Google Slides', 'Google Slides'],
		blurb: ['Create and read presentations', 'Búa til og lesa kynningar'],
	},
	{
		id: 'contacts',
		name: ['Google Contacts', 'Google Tengiliðir'],
		blurb: ['Look up people', 'Fletta upp fólki'],
	},
	{
		id: 'tasks',
		name: ['Google Tasks', 'Google Verkefni'],
		blurb: ['To-do lists', 'Verkefnalistar'],
	},
];

export const googleServiceIds: readonly string[] = googleServices.map((service) => service.id);

export interface McpCatalogueEntry {
	id: string;
	name: string;
	/** Shown by the service mark when it has no drawing of its own. */
	symbol: string;
	/** The server's address: what the model proxy calls, where sign-in discovery starts, the OAuth resource. */
	url: string;
	blurb: TextPair;
}

// The vendors' addresses are build settings; the defaults are their published ones.
const env = import.meta.env;

export const mcpCatalogue: readonly McpCatalogueEntry[] = [
	{
		id: 'notion',
		name: 'Notion',
		symbol: 'N',
		url: env.VITE_MCP_NOTION || 'https://mcp.notion.com/mcp',
		blurb: ['Pages, databases and notes', 'Síður, gagnagrunnar og minnispunktar'],
	},
	{
		id: 'linear',
		name: 'Linear',
		symbol: '◢',
		url: env.VITE_MCP_LINEAR || 'https://mcp.linear.app/mcp',
		blurb: ['Issues, projects and releases', 'Verkefni, mál og útgáfur'],
	},
	{
		id: 'atlassian',
		name: 'Jira & Confluence',
		symbol: '◆',
		url: env.VITE_MCP_ATLASSIAN || 'https://mcp.atlassian.com/v1/sse',
		blurb: ['Tickets and wiki', 'Mál og wiki'],
	},
	{
		id: 'asana',
		name: 'Asana',
		symbol: '●',
		url: env.VITE_MCP_ASANA || 'https://mcp.asana.com/sse',
		blurb: ['Tasks and teamwork', 'Verkefni og teymisvinna'],
	},
	{
		id: 'stripe',
		name: 'Stripe',
		symbol: 'S',
		url: env.VITE_MCP_STRIPE || 'https://mcp.stripe.com',
		blurb: ['Payments, customers and invoices', 'Greiðslur, viðskiptavinir og reikningar'],
	},
	{
		id: 'sentry',
		name: 'Sentry',
		symbol: '◎',
		url: env.VITE_MCP_SENTRY || 'https://mcp.sentry.dev/mcp',
		blurb: ['Errors and performance', 'Villur og afköst'],
	},
	{
		id: 'canva',
		name: 'Canva',
		symbol: 'C',
		url: env.VITE_MCP_CANVA || 'https://mcp.canva.com/mcp',
		blurb: ['Design and presentations', 'Hönnun og kynningar'],
	},
	{
		id: 'intercom',
		name: 'Intercom',
		symbol: '◉',
		url: env.VITE_MCP_INTERCOM || 'https://mcp.intercom.com/mcp',
		blurb: ['Customer conversations', 'Samtöl við viðskiptavini'],
	},
	{
		id: 'vercel',
		name: 'Vercel',
		symbol: '▲',
		url: env.VITE_MCP_VERCEL || 'https://mcp.vercel.com',
		blurb: ['Websites and deployments', 'Vefsíður og útgáfur'],
	},
];

export interface ConnectionPreset {
	id: string;
	name: string;
	kind: 'api';
	url: string;
	headerName: string;
	secretHint: TextPair;
}

export const connectionPresets: readonly ConnectionPreset[] = [
	{
		id: 'hostinger',
		name: 'Hostinger',
		kind: 'api',
		url: env.VITE_HOSTINGER_API || 'https://developers.hostinger.com',
		headerName: 'Authorization',
		secretHint: [
			'Bearer <API token from hPanel → Account → API>',
			'Bearer <API-tóki úr hPanel → Account → API>',
		],
	},
];

/** The example server of the SSH form's placeholder and of its format error. */
export const sshExampleHost = 'server.example.com';
