// The sections and cards of "How Tolvy works".
import type { IconName } from '../kit';

type Pair = [english: string, icelandic: string];

export interface HelpCard {
	icon: IconName;
	title: Pair;
	text: Pair;
}

export const helpSections: { heading: Pair; cards: HelpCard[] }[] = [
	{
		heading: ['Talk to Tolvy', 'Talaðu við Tolvy'],
		cards: [
			{
				icon: 'sparkle',
				title: ['Bots', 'Bottar'],
				text: [
					'The main bot (★) leads the team and brings in the others. Each bot has its own chat in the sidebar. Add ready-made bots from the Library.',
					'Aðalbottinn (★) stýrir teyminu og fær hina í lið. Hver botti hefur sitt spjall í hliðarstikunni. Bættu við tilbúnum bottum úr Safninu.',
				],
			},
			{
				icon: 'search',
				title: ['Ask anything', 'Spurðu um hvað sem er'],
				text: [
					"Tolvy remembers what's been on your screen (text only) and reads open windows — also ones in the background — so ask “where did I see…?” or “what does the document say?”.",
					'Tolvy man hvað hefur verið á skjánum (aðeins texta) og les opna glugga — líka í bakgrunni — svo spurðu „hvar sá ég…?“ eða „hvað stendur í skjalinu?“.',
				],
			},
			{
				icon: 'mouse',
				title: ['Get things done', 'Láttu vinna verkin'],
				text: [
					'Say what to do: “open…”, “send…”, “finish…”. Only then does Tolvy act — first with connections (Google, APIs), and only as a last resort with your mouse and keyboard.',
					'Segðu hvað á að gera: „opnaðu…“, „sendu…“, „kláraðu…“. Aðeins þá gerir Tolvy eitthvað — fyrst með tengingum (Google, API) og aðeins í neyð með músinni og lyklaborðinu.',
				],
			},
			{
				icon: 'chat',
				title: ['Bots work together', 'Bottar vinna saman'],
				text: [
					'For bigger questions the main bot lets the bots discuss and improve on each other, then gives you one answer.',
					'Í stærri málum lætur aðalbottinn bottana ræða saman og bæta hver annan, og gefur þér svo eitt svar.',
				],
			},
		],
	},
	{
		heading: ['Buttons in the message box', 'Takkarnir í innsláttarsvæðinu'],
		cards: [
			{
				icon: 'paperclip',
				title: ['Attach', 'Viðhengi'],
				text: [
					'Images, PDFs and text files. You can also paste (Ctrl+V) or drag them in.',
					'Myndir, PDF og textaskrár. Þú getur líka límt (Ctrl+V) eða dregið þær inn.',
				],
			},
			{
				icon: 'mic',
				title: ['Talk', 'Tala'],
				text: [
					'Click (or Alt+Space, unless the desktop keeps that key for itself), speak, click again.',
					'Smelltu (eða Alt+bil, nema skjáborðið noti þann lykil sjálft), talaðu og smelltu aftur.',
				],
			},
			{
				icon: 'ear',
				title: ['Always listening', 'Stöðug hlustun'],
				text: [
					"Tolvy hears the room and answers when you talk to it. To make it act, say the bot's name.",
					'Tolvy heyrir í herberginu og svarar þegar þú talar til þess. Til að láta það gera eitthvað, nefndu bottann.',
				],
			},
			{
				icon: 'compass',
				title: ['Guidance', 'Leiðsögn'],
				text: [
					'Guides you step by step with what you asked in the chat — by voice and with a purple pointer where you should click.',
					'Leiðir þig skref fyrir skref með það sem þú baðst um í spjallinu — með rödd og fjólubláum bendli þar sem þú átt að smella.',
				],
			},
			{
				icon: 'volume',
				title: ['Read aloud', 'Upplestur'],
				text: [
					'Turns spoken answers on or off. Speed is in Settings → Voice.',
					'Kveikir eða slekkur á upplestri svara. Hraðinn er í Stillingar → Rödd.',
				],
			},
			{
				icon: 'stop',
				title: ['Stop', 'Stöðva'],
				text: [
					'While Tolvy works, the send button turns into a red stop button (also Alt+Esc, unless the desktop keeps that key for itself).',
					'Meðan Tolvy vinnur verður senda-hnappurinn að rauðum stopphnappi (líka Alt+Esc, nema skjáborðið noti þann lykil sjálft).',
				],
			},
		],
	},
	{
		heading: ['More', 'Meira'],
		cards: [
			{
				icon: 'monitor',
				title: ['Work on another computer', 'Vinna á annarri tölvu'],
				text: [
					'Signed in on two computers? Choose “Work on” above the message box — you watch the work live here.',
					'Innskráður á tveimur tölvum? Veldu „Vinna á“ fyrir ofan innsláttarsvæðið — þú fylgist með vinnunni hér jafnóðum.',
				],
			},
			{
				icon: 'sparkle',
				title: ['AI power', 'Afl gervigreindar'],
				text: [
					'Top right in each chat: Fast saves credits, Most capable is for demanding work.',
					'Efst til hægri í hverju spjalli: Hröð sparar einingar, Öflugust fyrir krefjandi verk.',
				],
			},
			{
				icon: 'plug',
				title: ['Connections', 'Tengingar'],
				text: [
					'Settings → Connections: Google (Gmail, Calendar, Drive…), Notion and more, your own APIs, MCP servers and SSH servers.',
					'Stillingar → Tengingar: Google (Gmail, Dagatal, Drive…), Notion o.fl., eigin API, MCP-þjónar og SSH-þjónar.',
				],
			},
			{
				icon: 'eye',
				title: ['Memory and privacy', 'Minni og persónuvernd'],
				text: [
					'Only text is kept, on your computer. Pause it with the eye at the top; exclude apps in Settings → Memory.',
					'Aðeins texti er geymdur, á tölvunni þinni. Gerðu hlé með auganu efst; útilokaðu forrit í Stillingar → Minni.',
				],
			},
			{
				icon: 'help',
				title: ['Help', 'Hjálp'],
				text: [
					'Hover any button to see what it does. Questions? Settings → Help sends a ticket to support.',
					'Haltu músinni yfir takka til að sjá hvað hann gerir. Spurningar? Stillingar → Hjálp sendir miða á þjónustu.',
				],
			},
		],
	},
];
