// What the Account tab shows and does: figures worked out from the stores, and the view's own
// state with the one runner every action button goes through.
import { errorText, openUrl, uiCount, uiLocale, uiText } from '../../bridge';
import { activateThisComputer } from '../../devices';
import { confirmChoice } from '../../kit';
import { serverBase } from '../../server';
import {
	accountState,
	billingState,
	cancelSubscription,
	changeEmail,
	changePassword,
	changePlan,
	formatMoney,
	openBillingPortal,
	type Pack,
	type Plan,
	settingsState,
	startCheckout,
	termsUrl,
} from '../../stores';
import { checkForUpdates, updateState } from '../updates/updates.svelte';

export const PASSWORD_MIN = 8;

export function selectedLevel(): string {
	return settingsState.aiLevel || accountState.defaultLevel;
}

/** A subscription exists when the provider reports any status for it. */
export function hasSubscription(): boolean {
	return Boolean(billingState.info?.status);
}

/** The subscription's plan, else the plan the account names; undefined when neither is offered. */
export function currentPlan(): Plan | undefined {
	const subscribed = hasSubscription() ? billingState.info?.plan : undefined;
	const id = subscribed || accountState.user?.plan;
	return id ? accountState.plans.find((plan) => plan.id === id) : undefined;
}

export function isUsersPlan(plan: Plan): boolean {
	return hasSubscription() && currentPlan()?.id === plan.id;
}

export function isUpgrade(plan: Plan): boolean {
	const current = currentPlan();
	return !current || plan.amount > current.amount;
}

export function planButtonLabel(plan: Plan): string {
	if (isUsersPlan(plan)) return uiText('Current plan', 'Núverandi leið');
	if (!currentPlan() || !hasSubscription()) return uiText('Subscribe', 'Kaupa áskrift');
	return isUpgrade(plan)
		? uiText(`Upgrade to ${plan.name}`, `Uppfæra í ${plan.name}`)
		: uiText(`Switch to ${plan.name}`, `Skipta í ${plan.name}`);
}

export function grouped(count: number): string {
	return count.toLocaleString(uiLocale());
}

/** What a balance buys: one question costs about five credits. */
export function questions(credits: number): string {
	return grouped(Math.floor(credits / 5));
}

/** "about 3 questions" / "um 3 spurningar", the noun as the count wants it. */
export function aboutQuestions(credits: number): string {
	const count = uiCount(
		Math.floor(credits / 5),
		['question', 'questions'],
		['spurningu', 'spurningar'],
	);
	return uiText(`about ${count}`, `um ${count}`);
}

/** "5 January 2025" / "5. janúar 2025"; empty without a date. */
export function periodDate(seconds: number | null | undefined): string {
	if (typeof seconds !== 'number' || !Number.isFinite(seconds) || seconds <= 0) return '';
	return new Intl.DateTimeFormat(uiLocale(), {
		day: 'numeric',
		month: 'long',
		year: 'numeric',
	}).format(new Date(seconds * 1000));
}

export function subscriptionPill(): { text: string; warn: boolean } {
	const info = billingState.info;
	if (info?.cancelAtPeriodEnd) return { text: uiText('Ending', 'Endar'), warn: true };
	if (info?.status === 'past_due')
		return { text: uiText('Payment failed', 'Greiðsla mistókst'), warn: true };
	return { text: uiText('Active', 'Virk'), warn: false };
}

export function subscriptionLine(): string {
	const info = billingState.info;
	const date = periodDate(info?.periodEnd);
	if (info?.cancelAtPeriodEnd)
		return uiText(
			`Ends ${date}. You won't be charged again.`,
			`Endar ${date}. Ekki verður rukkað aftur.`,
		);
	const price = formatMoney(currentPlan()?.amount ?? 0);
	return uiText(`${price} a month · renews ${date}`, `${price} á mánuði · endurnýjast ${date}`);
}

/** The server's host, with its port when the address names one. */
export function serverHost(base = serverBase): string {
	try {
		return new URL(base).host;
	} catch {
		return base;
	}
}

export type SignInForm = 'email' | 'password' | null;

export class AccountScreen {
	error = $state('');
	ok = $state('');
	updateNote = $state<{ failed: boolean; text: string } | null>(null);
	/** Keys of the actions under way: "plan:<id>", "pack:<id>", "cancel", "portal", … */
	running = $state<string[]>([]);
	editing = $state<SignInForm>(null);
	newEmail = $state('');
	currentPassword = $state('');
	newPassword = $state('');
	repeatPassword = $state('');

	isRunning(key: string): boolean {
		return this.running.includes(key);
	}

	/** Each key runs once at a time; other actions stay usable meanwhile. */
	async run(key: string, action: () => Promise<void>): Promise<void> {
		if (this.isRunning(key)) return;
		this.error = '';
		this.ok = '';
		this.running.push(key);
		try {
			await action();
		} catch (failure) {
			this.error = errorText(failure);
		} finally {
			this.running = this.running.filter((entry) => entry !== key);
		}
	}

	async choosePlan(plan: Plan): Promise<void> {
		const current = currentPlan();
		// Only a running subscription is prorated; a first plan goes straight to the payment page.
		if (current && hasSubscription()) {
			const price = formatMoney(plan.amount);
			const confirmed = isUpgrade(plan)
				? await confirmChoice(
						uiText(`Upgrade to ${plan.name}?`, `Uppfæra í ${plan.name}?`),
						uiText(
							`You pay the difference for the rest of this period now, and get ${plan.credits - current.credits} extra credits right away. After that it's ${price} a month.`,
							`Þú greiðir mismuninn fyrir afganginn af tímabilinu núna og færð ${plan.credits - current.credits} einingar til viðbótar strax. Eftir það kostar leiðin ${price} á mánuði.`,
						),
						uiText('Upgrade', 'Uppfæra'),
						uiText('Cancel', 'Hætta við'),
					)
				: await confirmChoice(
						uiText(`Switch to ${plan.name}?`, `Skipta í ${plan.name}?`),
						uiText(
							`The unused part of your current plan is credited to your next invoice. From then on it's ${price} a month with ${plan.credits} credits.`,
							`Ónotaður hluti núverandi leiðar gengur upp í næsta reikning. Eftir það kostar leiðin ${price} á mánuði með ${plan.credits} einingum.`,
						),
						uiText('Switch', 'Skipta'),
						uiText('Cancel', 'Hætta við'),
					);
			if (!confirmed) return;
		}
		await this.run(`plan:${plan.id}`, async () => {
			const outcome = await changePlan(plan.id);
			this.ok =
				outcome === 'checkout'
					? uiText(
							'Finish the payment in your browser. Your plan updates automatically.',
							'Kláraðu greiðsluna í vafranum. Áskriftin uppfærist sjálfkrafa.',
						)
					: uiText(`You're now on ${plan.name}.`, `Þú ert nú á ${plan.name}.`);
		});
	}

	async cancel(): Promise<void> {
		const plan = currentPlan()?.name ?? uiText('your plan', 'áskriftinni');
		const date =
			periodDate(billingState.info?.periodEnd) ||
			uiText('the end of the period', 'loka tímabilsins');
		const confirmed = await confirmChoice(
			uiText('Cancel your subscription?', 'Hætta í áskrift?'),
			uiText(
				`You keep ${plan} and your credits until ${date}. After that you're not charged again. Credits you've bought never expire.`,
				`Þú heldur ${plan} og einingunum til ${date}. Eftir það er ekki rukkað aftur. Keyptar einingar renna aldrei út.`,
			),
			uiText('Cancel subscription', 'Hætta í áskrift'),
			uiText('Keep it', 'Halda áfram'),
			true,
		);
		if (!confirmed) return;
		await this.run('cancel', async () => {
			await cancelSubscription(false);
			this.ok = uiText(
				'Your subscription ends at the end of the period.',
				'Áskriftin endar í lok tímabilsins.',
			);
		});
	}

	keep(): Promise<void> {
		return this.run('cancel', async () => {
			await cancelSubscription(true);
			this.ok = uiText('Your subscription continues.', 'Áskriftin heldur áfram.');
		});
	}

	portal(): Promise<void> {
		return this.run('portal', openBillingPortal);
	}

	buy(pack: Pack): Promise<void> {
		return this.run(`pack:${pack.id}`, () => startCheckout(pack));
	}

	useThisComputer(): Promise<void> {
		return this.run('device', activateThisComputer);
	}

	openForm(form: 'email' | 'password'): void {
		this.clearFields();
		this.editing = form;
		if (form === 'email') this.newEmail = accountState.user?.email ?? '';
	}

	closeForm(): void {
		this.clearFields();
		this.editing = null;
	}

	private clearFields(): void {
		this.newEmail = '';
		this.currentPassword = '';
		this.newPassword = '';
		this.repeatPassword = '';
	}

	get canSaveEmail(): boolean {
		return !this.isRunning('email') && this.newEmail !== '' && this.currentPassword !== '';
	}

	get canSavePassword(): boolean {
		return (
			!this.isRunning('password') &&
			this.currentPassword !== '' &&
			this.newPassword.length >= PASSWORD_MIN
		);
	}

	saveEmail(): Promise<void> {
		return this.run('email', async () => {
			await changeEmail(this.newEmail.trim(), this.currentPassword);
			this.closeForm();
			this.ok = uiText('Email changed.', 'Netfangi breytt.');
		});
	}

	async savePassword(): Promise<void> {
		if (this.newPassword !== this.repeatPassword) {
			this.ok = '';
			this.error = uiText("The new passwords don't match.", 'Nýju lykilorðin eru ekki eins.');
			return;
		}
		await this.run('password', async () => {
			await changePassword(this.currentPassword, this.newPassword);
			this.closeForm();
			this.ok = uiText('Password changed.', 'Lykilorði breytt.');
		});
	}

	async openTerms(): Promise<void> {
		try {
			await openUrl(termsUrl());
		} catch (failure) {
			this.error = errorText(failure);
		}
	}

	/** The manual check's answer, shown beside its button: a failed check is said as one. */
	async checkUpdates(): Promise<void> {
		this.updateNote = null;
		try {
			const found = await checkForUpdates();
			this.updateNote = {
				failed: false,
				text: found
					? uiText(
							`Version ${updateState.available} is available — see the card at the bottom of the sidebar.`,
							`Útgáfa ${updateState.available} er komin — sjá spjaldið neðst í hliðarstikunni.`,
						)
					: uiText('You have the latest version.', 'Þú ert með nýjustu útgáfuna.'),
			};
		} catch (failure) {
			this.updateNote = { failed: true, text: errorText(failure) };
		}
	}
}
