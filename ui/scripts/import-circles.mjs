// Fails when the page's modules import each other in a circle, and when its subjects (the folders
// directly under ui/) do: a folder's code may use another's only where that one uses none of it.
// Every import counts, type-only ones too: a circle of types is as hard to read as any other.
// Tests, benchmarks and test/ folders may reach across subjects: they count for the circles of
// files only.
import { importGraph, isTesting, named, subjectOf } from './import-graph.mjs';

const edges = importGraph();
const files = [...edges.keys()];

// Tarjan's strongly connected components: every component of more than one node is a circle.
function circlesOf(nodes, edges) {
	let counter = 0;
	const index = new Map();
	const low = new Map();
	const stack = [];
	const onStack = new Set();
	const circles = [];
	function visit(node) {
		index.set(node, counter);
		low.set(node, counter);
		counter += 1;
		stack.push(node);
		onStack.add(node);
		for (const next of edges.get(node) ?? []) {
			if (!index.has(next)) {
				visit(next);
				low.set(node, Math.min(low.get(node), low.get(next)));
			} else if (onStack.has(next)) {
				low.set(node, Math.min(low.get(node), index.get(next)));
			}
		}
		if (low.get(node) !== index.get(node)) return;
		const component = [];
		let member;
		do {
			member = stack.pop();
			onStack.delete(member);
			component.push(member);
		} while (member !== node);
		if (component.length > 1 || (edges.get(node) ?? []).includes(node)) circles.push(component);
	}
	for (const node of nodes) if (!index.has(node)) visit(node);
	return circles;
}

// One path round each circle, to show where to cut it.
function pathRound(component, edges) {
	const members = new Set(component);
	const start = component[component.length - 1];
	const previous = new Map([[start, undefined]]);
	const queue = [start];
	while (queue.length > 0) {
		const file = queue.shift();
		for (const next of edges.get(file) ?? []) {
			if (!members.has(next)) continue;
			if (next === start) {
				const path = [start];
				for (let at = file; at !== start; at = previous.get(at)) path.splice(1, 0, at);
				return [...path, start];
			}
			if (!previous.has(next)) {
				previous.set(next, file);
				queue.push(next);
			}
		}
	}
	return component;
}

let failed = false;
for (const component of circlesOf(files, edges)) {
	failed = true;
	console.error(
		`Import circle among ${component.length} files: ${pathRound(component, edges).map(named).join(' → ')}`,
	);
	if (component.length > 2)
		console.error(`  all of them: ${component.map(named).sort().join(', ')}`);
}

// The subjects' graph, each edge with one import that makes it.
const subjectEdges = new Map();
const witness = new Map();
for (const [file, targets] of edges) {
	const from = subjectOf(file);
	if (from === undefined || isTesting(file)) continue;
	for (const path of targets) {
		const to = subjectOf(path);
		if (to === undefined || to === from) continue;
		if (!subjectEdges.has(from)) subjectEdges.set(from, []);
		if (!subjectEdges.get(from).includes(to)) subjectEdges.get(from).push(to);
		if (!witness.has(`${from}→${to}`))
			witness.set(`${from}→${to}`, `${named(file)} imports ${named(path)}`);
	}
}
for (const component of circlesOf([...subjectEdges.keys()], subjectEdges)) {
	failed = true;
	const path = pathRound(component, subjectEdges);
	console.error(`Import circle among the folders ${path.join('/ → ')}/`);
	for (let i = 0; i + 1 < path.length; i++)
		console.error(`  ${witness.get(`${path[i]}→${path[i + 1]}`)}`);
}
if (failed) process.exit(1);
