// The editor's side panels: other parts of the system (the preview) add a panel here without
// touching the editor. A panel gets the editor's store; it is shown beside the form on wide
// screens and below it on narrow ones, in ascending order.
import type { ComponentChildren } from 'preact';
import type { EditorStore } from './store';

export interface EditorPanel {
  id: string;
  order: number;
  // The panel's heading (already translated) for its region's label.
  title: () => string;
  render: (ed: EditorStore) => ComponentChildren;
}

export const editorPanels: EditorPanel[] = [];

export function addEditorPanel(p: EditorPanel) {
  const at = editorPanels.findIndex((x) => x.id === p.id);
  if (at >= 0) editorPanels.splice(at, 1);
  editorPanels.push(p);
  editorPanels.sort((a, b) => a.order - b.order);
}
