// The page's build (the files the program carries) and the unit suites, which run in jsdom.
import { svelte } from '@sveltejs/vite-plugin-svelte';
import { defineConfig } from 'vitest/config';

export default defineConfig({
	plugins: [svelte()],
	// Tests mount views in jsdom: they need Svelte's browser build, not its server one.
	resolve: process.env.VITEST ? { conditions: ['browser'] } : undefined,
	build: {
		outDir: 'dist',
		emptyOutDir: true,
		// The fonts stay files of their own, loaded only for the characters a view shows.
		assetsInlineLimit: 0,
		cssCodeSplit: false,
		// The windows load the page from the program's own files: no module-preload helper needed.
		modulePreload: false,
		reportCompressedSize: false,
	},
	test: {
		environment: 'jsdom',
		include: ['**/*.test.ts'],
		exclude: ['node_modules/**', 'dist/**', 'test/browser/**'],
		// A test's first dynamic import compiles its module graph; on a loaded machine that alone
		// can pass the 5 s default.
		testTimeout: 30_000,
	},
});
