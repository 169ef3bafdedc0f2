// The browser tests drive the built page in Debian's chromium; they run in Node themselves. A
// suite that mounts a view not yet in the built page's layout runs in jsdom with the page's
// modules, hence Svelte's browser build.
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [svelte()],
	resolve: { conditions: ['browser'] },
	test: {
		environment: 'node',
		include: ['test/browser/**/*.test.ts'],
		testTimeout: 30_000,
		hookTimeout: 30_000,
	},
});
