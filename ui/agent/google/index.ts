// The Google workspace tools: a call runs on the account or accounts it names or implies, one
// after another, and their answers come back as one result for the model.
import { errorText } from '../../bridge';
import type { ContentBlock, ToolOutcome } from '../catalogue';
import { accountKey, googleAccountsFor, googleFetch } from './access';
import { executeGoogleTool } from './tools';

export {
	clearGoogleTokens,
	configureGoogleHosts,
	googleAccountsFor,
	googleFetch,
	googleHosts,
	googleToken,
	resetGoogleHosts,
	type GoogleRequest,
} from './access';
export { buildRawMessage, messageBodyText, messageHeaders } from './mail';
export { executeGoogleTool } from './tools';

/**
 * Runs one Google tool. Throws only when no account fits the call; a failure on one account
 * becomes that account's part, and the result is an error only when every account failed.
 */
export async function runGoogleTool(
	tool: string,
	input: Record<string, unknown>,
): Promise<ToolOutcome> {
	const account =
		input.account === undefined || input.account === null ? '' : String(input.account);
	const emails = googleAccountsFor(tool, account);
	const parts: string[] = [];
	let failed = 0;
	for (const email of emails) {
		const key = accountKey(email);
		let outcome: ToolOutcome;
		try {
			outcome = await executeGoogleTool(tool, input, (method, address, query, body) =>
				googleFetch(key, method, address, query, body),
			);
		} catch (error) {
			failed += 1;
			parts.push(`── ${email} ──\nError: ${errorText(error)}`);
			continue;
		}
		if (outcome.isError) failed += 1;
		if (Array.isArray(outcome.content)) {
			// Blocks (a PDF read) come from a tool that runs on one account only.
			const blocks: ContentBlock[] = [
				...outcome.content,
				{ type: 'text', text: `(account: ${email})` },
			];
			return { content: blocks, isError: Boolean(outcome.isError) };
		}
		parts.push(
			emails.length > 1
				? `── ${email} ──\n${outcome.content}`
				: `${outcome.content}\n(account: ${email})`,
		);
	}
	return { content: parts.join('\n\n'), isError: failed === emails.length };
}
