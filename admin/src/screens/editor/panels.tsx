// The editor's side panels, all of them, in the order shown: beside the form on wide screens and
// below it on narrow ones. A panel gets the editor's store and may ask for the window's width,
// the form folded aside meanwhile.
import type { ComponentChildren } from 'preact';
import { t } from '../../i18n';
import { EditorPreview } from '../preview/EditorPreview';
import type { WideView } from '../preview/PreviewFrame';
import type { EditorStore } from './store';

export interface EditorPanel {
  id: string;
  // The panel's heading (already translated) for its region's label.
  title: () => string;
  render: (ed: EditorStore, wide: WideView) => ComponentChildren;
}

export const editorPanels: readonly EditorPanel[] = [
  // The preview with the visual editor.
  { id: 'preview', title: () => t('preview.title'), render: (ed, wide) => <EditorPreview ed={ed} wide={wide} /> },
];
