import { defineConfig } from 'vitest/config';

// The browser test drives the built page in Debian's chromium; it runs in Node itself.
export default defineConfig({
	test: {
		environment: 'node',
		include: ['test/browser/**/*.test.ts'],
		testTimeout: 30_000,
		hookTimeout: 30_000,
	},
});
