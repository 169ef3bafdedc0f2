// The page's shared stores: the team of bots, the user's settings, the session and account;
// installStores sets their standing rules going.
import { installAccountRules } from './account.svelte';
import { installBotRules } from './bots.svelte';

export {
	addBot,
	adminScheduleAllowed,
	allBots,
	allowAdminSchedule,
	mergeTeamDocument,
	colorFor,
	currentBot,
	defaultBots,
	defaultSchedule,
	findBot,
	mainBot,
	makeBot,
	newId,
	normaliseBots,
	removeBot,
	saveBots,
	schedulableBots,
	team,
	teamDocument,
	templates,
	type Bot,
	type BotSchedule,
} from './bots.svelte';
export { aboutText } from './team-texts';
export {
	applyServerDefaults,
	isSettingKey,
	readSetting,
	SETTING_KEYS,
	settingDefaults,
	setKeepAwake,
	setRecorderSetting,
	settingsState,
	setSetting,
	type RecorderSettingKey,
	type SettingKey,
	type Settings,
} from './settings.svelte';
export {
	acceptNewTerms,
	accountState,
	billingState,
	cancelSubscription,
	changeEmail,
	changePassword,
	changePlan,
	emptyGoogleStatus,
	formatMoney,
	googleSignInAvailable,
	isAdmin,
	isNewerVersion,
	loadAccount,
	loadSubscription,
	normaliseCurrency,
	openBillingPortal,
	restoreSession,
	setGoogleStatusRefresh,
	signIn,
	signInWithGoogle,
	signOut,
	startCheckout,
	termsPending,
	termsUrl,
	type AccountUser,
	type AiLevel,
	type GoogleAccount,
	type GoogleStatus,
	type Pack,
	type Plan,
	type Subscription,
} from './account.svelte';

/**
 * The stores' standing rules (the account's, the team's change of language); called once at the
 * page's start.
 */
export function installStores(): void {
	installAccountRules();
	installBotRules();
}
