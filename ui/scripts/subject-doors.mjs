// Fails when a file uses another subject (a folder directly under ui/) past that subject's
// index.ts: what a subject offers the others is what its index exports, so its inner files can
// move and change behind it. Imports within a subject, from ui/'s own files (main.ts, the
// configs) and into a folder without an index (views/, test/) are free. Tests follow the same
// rule: they may reach inside their own subject only.
import { existsSync } from 'node:fs';
import { join } from 'node:path';
import { importGraph, named, root, subjectOf } from './import-graph.mjs';

const wrong = [];
for (const [file, targets] of importGraph()) {
	const from = subjectOf(file);
	for (const path of targets) {
		const to = subjectOf(path);
		if (to === undefined || to === from) continue;
		const index = join(root, to, 'index.ts');
		if (existsSync(index) && path !== index)
			wrong.push(`${named(file)} imports ${named(path)}: use ${to}/index.ts`);
	}
}
for (const line of wrong) console.error(line);
if (wrong.length > 0) {
	console.error(`${wrong.length} imports reach past another subject's index.ts`);
	process.exit(1);
}
