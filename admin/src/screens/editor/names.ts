// Names: of the fixed fields (a page's, a global block's) in the interface language, and of a
// block's type.
import { has, t } from '../../i18n';
import type { Json } from './api';

// The catalogue's name of a fixed field; any other name as it is.
export function fieldName(name: string): string {
  return has('editor.fieldNames.' + name) ? t('editor.fieldNames.' + name) : name;
}

// The type of a block in a draft: its type's name, "global" for a reference to a global block, or
// "" for anything that is not a block.
export function blockTypeName(b: Json): string {
  if (!b || typeof b !== 'object' || Array.isArray(b)) return '';
  return b.global !== undefined ? 'global' : typeof b.type === 'string' ? b.type : '';
}
