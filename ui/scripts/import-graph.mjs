// The page's import graph, for the lint scripts: every .ts, .js and .svelte file under ui/ and the
// files its relative imports name, read with TypeScript's own import scanner (type-only imports
// and import() count too; a .svelte file's imports are those of its script blocks).
import { existsSync, readFileSync, readdirSync, statSync } from 'node:fs';
import { dirname, join, relative, resolve, sep } from 'node:path';
import { fileURLToPath } from 'node:url';
import ts from 'typescript';

export const root = resolve(dirname(fileURLToPath(import.meta.url)), '..');
const skipped = new Set(['node_modules', 'dist']);

function sources(folder) {
	const found = [];
	for (const name of readdirSync(folder)) {
		if (skipped.has(name) || name.startsWith('.')) continue;
		const path = join(folder, name);
		if (statSync(path).isDirectory()) found.push(...sources(path));
		else if (/\.(ts|js|mjs|svelte)$/.test(name) && !name.endsWith('.d.ts')) found.push(path);
	}
	return found;
}

function scriptOf(path) {
	const text = readFileSync(path, 'utf8');
	if (!path.endsWith('.svelte')) return text;
	return [...text.matchAll(/<script\b[^>]*>([\s\S]*?)<\/script>/g)].map((m) => m[1]).join('\n');
}

// The file a relative specifier names, as the bundler resolves it.
function target(from, specifier) {
	const base = resolve(dirname(from), specifier);
	const candidates = [
		base,
		`${base}.ts`,
		`${base}.js`,
		join(base, 'index.ts'),
		join(base, 'index.js'),
	];
	return candidates.find((path) => existsSync(path) && statSync(path).isFile());
}

/** Each file → the files it imports, once each. */
export function importGraph() {
	const edges = new Map();
	for (const file of sources(root)) {
		const { importedFiles } = ts.preProcessFile(scriptOf(file), true, true);
		const targets = importedFiles
			.map(({ fileName }) => fileName)
			.filter((specifier) => specifier.startsWith('.'))
			.map((specifier) => target(file, specifier))
			.filter((path) => path !== undefined);
		edges.set(file, [...new Set(targets)]);
	}
	return edges;
}

export const named = (path) => relative(root, path);

/** The subject a file belongs to: the folder directly under ui/ (none for ui/'s own files). */
export function subjectOf(path) {
	const parts = named(path).split(sep);
	return parts.length > 1 ? parts[0] : undefined;
}

/** Tests, benchmarks and the test/ folders' support. */
export const isTesting = (path) =>
	/\.(test|bench)\.ts$/.test(path) || named(path).split(sep).includes('test');
