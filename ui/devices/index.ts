// The user's computers and what travels between them: devices, remote tasks, schedules, sync,
// and the team tools that hand work between bots and computers. installDevices plugs them into
// the agent loop.
import { runTeamTool } from './delegation';
import { setAgentHooks } from '../agent';
import { deviceState, otherComputers, runRemoteTask, setTaskHandler } from './devices.svelte';

/**
 * Installs the remote-task handler and plugs the computers and the team tools into the agent
 * loop; called once at the page's start.
 */
export function installDevices(): void {
	setTaskHandler(runRemoteTask);
	setAgentHooks({ otherComputers, computerName: () => deviceState.name, runTeamTool });
}

export {
	activateThisComputer,
	checkInbox,
	deviceId,
	deviceState,
	dueBots,
	dueMinutes,
	findComputer,
	onActiveChange,
	otherComputers,
	platformName,
	runRemoteTask,
	runSchedules,
	sendHeartbeat,
	sendRemoteTask,
	setTaskHandler,
	startDevices,
	startScheduler,
	stopDevices,
	writeLiveLines,
	type LiveLine,
	type OnlineComputer,
	type RemoteTask,
	type TaskOutcome,
} from './devices.svelte';
export {
	deleteServerCopy,
	neverSynced,
	runSync,
	setSyncEnabled,
	startSync,
	stopSync,
	syncHash,
	syncState,
	type SyncItem,
	type SyncUsage,
} from './sync.svelte';
export { liveRelay, runDelegated, runTeamTool, stripLeadingSymbol } from './delegation';
