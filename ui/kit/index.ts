// Small views that many others share: icons, the close button, icon buttons, the forms' fields
// and buttons, avatars, service marks, the sheet, choice dialogs and tooltips.
export { default as Icon } from './Icon.svelte';
export { default as CloseButton } from './CloseButton.svelte';
export { default as IconButton } from './IconButton.svelte';
export { default as FormControls } from './FormControls.svelte';
export { default as BotAvatar } from './BotAvatar.svelte';
export { default as IconPicker } from './IconPicker.svelte';
export { default as ServiceMark } from './ServiceMark.svelte';
export { default as Sheet } from './Sheet.svelte';
export { default as DialogHost } from './DialogHost.svelte';
export { default as TooltipHost } from './TooltipHost.svelte';
export { circlePath, iconTable, isIconName, pickerIcons, type IconName } from './icons';
export { emojiIcons, iconFor, splitLeadingEmoji } from './emoji';
export { serviceMark, serviceMarks, type ServiceMarkInfo } from './service-marks';
export {
	answerDialog,
	answerSafely,
	askChoice,
	confirmChoice,
	dialogQueue,
	type Choice,
	type PendingDialog,
} from './dialogs.svelte';
