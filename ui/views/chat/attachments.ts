// Files the user attaches: which kind each becomes, the size limits, and images shrunk to JPEG
// before they are kept.
import { uiText } from '../../bridge';
import type { Attachment } from '../../agent';

export const MAX_PENDING = 10;
export const MAX_PDF_BYTES = 20_971_520;
export const MAX_TEXT_BYTES = 400_000;
const TEXT_NAME = /\.(txt|md|csv|json|log|xml|htm|html|yml|yaml|tsv)$/i;

export type AttachmentKind = Attachment['kind'];

/** How a file is read, or null when it is not one the model can take (or is too large). */
export function attachmentKind(file: {
	type: string;
	name: string;
	size: number;
}): AttachmentKind | null {
	const type = file.type ?? '';
	if (type.startsWith('image/')) return 'image';
	if (type === 'application/pdf' || /\.pdf$/i.test(file.name)) {
		return file.size > MAX_PDF_BYTES ? null : 'pdf';
	}
	if (type.startsWith('text/') || TEXT_NAME.test(file.name)) {
		return file.size > MAX_TEXT_BYTES ? null : 'text';
	}
	return null;
}

/** The size an image is drawn at: only ever shrunk, to the longest side and the pixel budget. */
export function scaledSize(
	width: number,
	height: number,
	longest: number,
	budget: number,
): { width: number; height: number } {
	const s = Math.min(1, longest / Math.max(width, height), Math.sqrt(budget / (width * height)));
	return {
		width: Math.max(1, Math.round(width * s)),
		height: Math.max(1, Math.round(height * s)),
	};
}

/** The image as a JPEG data URL on white (transparent parts become white). */
export function scaleToJpeg(
	image: ImageBitmap | HTMLImageElement,
	longest: number,
	budget: number,
	quality: number,
): string {
	const size = scaledSize(image.width, image.height, longest, budget);
	const canvas = document.createElement('canvas');
	canvas.width = size.width;
	canvas.height = size.height;
	const context = canvas.getContext('2d');
	if (!context) throw new Error('no canvas');
	context.fillStyle = '#fff';
	context.fillRect(0, 0, size.width, size.height);
	context.drawImage(image, 0, 0, size.width, size.height);
	return canvas.toDataURL('image/jpeg', quality);
}

function base64Of(bytes: Uint8Array): string {
	let binary = '';
	for (let i = 0; i < bytes.length; i += 0x8000) {
		binary += String.fromCharCode(...bytes.subarray(i, i + 0x8000));
	}
	return btoa(binary);
}

/** One file as an attachment; rejects when it cannot be one. */
export async function readAttachment(file: File): Promise<Attachment> {
	const kind = attachmentKind(file);
	if (kind === 'image') {
		const image = await createImageBitmap(file);
		try {
			const data = scaleToJpeg(image, 1_568, 1_150_000, 0.85);
			return {
				name: file.name || 'image.jpg',
				kind,
				mediaType: 'image/jpeg',
				data: data.slice(data.indexOf(',') + 1),
				thumb: scaleToJpeg(image, 240, 57_600, 0.7),
			};
		} finally {
			image.close();
		}
	}
	if (kind === 'pdf') {
		const bytes = new Uint8Array(await file.arrayBuffer());
		return { name: file.name, kind, mediaType: 'application/pdf', data: base64Of(bytes) };
	}
	if (kind === 'text') {
		return { name: file.name, kind, mediaType: 'text/plain', data: await file.text() };
	}
	throw new Error('not attachable');
}

/**
 * Appends each file that can be read, in order, until `pending` holds the most allowed; returns
 * the "Can't attach" message of the last refused file, or an empty text.
 */
export async function addAttachments(
	pending: Attachment[],
	files: Iterable<File>,
	read: (file: File) => Promise<Attachment> = readAttachment,
): Promise<string> {
	let refused = '';
	for (const file of files) {
		if (pending.length >= MAX_PENDING) break;
		try {
			pending.push(await read(file));
		} catch {
			const name = file.name || uiText('this file', 'þessa skrá');
			refused = uiText(
				`Can't attach ${name}. Images, PDFs and text files work.`,
				`Get ekki hengt ${name} við. Myndir, PDF og textaskrár virka.`,
			);
		}
	}
	return refused;
}
