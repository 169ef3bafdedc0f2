// The scripted model provider on loopback, behind the server's real model proxy: each request is
// kept in `requests`, each answer is the text that `reply` gives for it.
import { createServer } from 'node:http';
import type { AddressInfo } from 'node:net';

export interface ModelProvider {
	origin: string;
	requests: any[];
	reply: (request: any) => Promise<string>;
	close(): Promise<void>;
}

export async function startModelProvider(): Promise<ModelProvider> {
	const server = createServer(async (request, response) => {
		const chunks: Buffer[] = [];
		for await (const chunk of request) chunks.push(chunk as Buffer);
		const body = JSON.parse(Buffer.concat(chunks).toString() || '{}');
		model.requests.push(body);
		const text = await model.reply(body);
		response.writeHead(200, { 'Content-Type': 'application/json' });
		response.end(
			JSON.stringify({
				role: 'assistant',
				content: [{ type: 'text', text }],
				stop_reason: 'end_turn',
				usage: { input_tokens: 100, output_tokens: 10 },
			}),
		);
	});
	await new Promise<void>((resolve) => server.listen(0, '127.0.0.1', resolve));
	const model: ModelProvider = {
		origin: `http://127.0.0.1:${(server.address() as AddressInfo).port}`,
		requests: [],
		reply: async () => 'Hello.',
		close: async () => {
			server.closeAllConnections();
			await new Promise((resolve) => server.close(resolve));
		},
	};
	return model;
}
