// TypeScript in components, for the build, the test suites and the type check alike.
import { vitePreprocess } from '@sveltejs/vite-plugin-svelte';

export default {
	preprocess: vitePreprocess(),
};
