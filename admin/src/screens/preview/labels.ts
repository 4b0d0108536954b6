// The translated labels of the visual editor's overlay inside the preview frame.
import { t } from '../../i18n';

export const overlayLabelKeys = [
  'move',
  'moveUp',
  'moveDown',
  'duplicate',
  'delete',
  'settings',
  'insert',
  'insertIn',
  'global',
  'editGlobal',
  'readonly',
  'sidebarOnly',
  'notHere',
  'emptyList',
  'emptyBlock',
  'bold',
  'italic',
  'link',
  'unlink',
  'bulletList',
  'numberedList',
  'heading2',
  'heading3',
  'paragraph',
  'clear',
  'apply',
  'linkPlaceholder',
] as const;

export function overlayLabels(): Record<string, string> {
  return Object.fromEntries(overlayLabelKeys.map((k) => [k, t('preview.overlay.' + k)]));
}

export function currentTheme(): 'light' | 'dark' {
  return document.documentElement.getAttribute('data-theme') === 'dark' ? 'dark' : 'light';
}
