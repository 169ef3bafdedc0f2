// The names, descriptions and cost labels of the AI power levels.
import { uiText } from '../bridge';

export function levelInfo(id: string): { name: string; description: string } {
	switch (id) {
		case 'fast':
			return {
				name: uiText('Fast', 'Hröð'),
				description: uiText(
					'Quick answers, uses the fewest credits. Computer control uses Balanced.',
					'Snögg svör, notar fæstar einingar. Stjórn á tölvu notar Jafnvægi.',
				),
			};
		case 'balanced':
			return {
				name: uiText('Balanced', 'Jafnvægi'),
				description: uiText('Good at most tasks at a lower cost.', 'Góð í flest verk fyrir minna.'),
			};
		case 'best':
			return {
				name: uiText('Most capable', 'Öflugust'),
				description: uiText(
					'Best for demanding work: analysis, writing and long tasks.',
					'Best í krefjandi verk: greiningu, skrif og löng verkefni.',
				),
			};
		default:
			return { name: id, description: '' };
	}
}

export function levelCost(relative: number): string {
	if (relative >= 1) return uiText('Full price', 'Fullt verð');
	const percent = Math.round(relative * 100);
	return uiText(`≈ ${percent}% of the cost`, `≈ ${percent}% af kostnaði`);
}
