// The names of the fixed fields (a page's, a global block's) in the interface language.
import { has, t } from '../../i18n';

// The catalogue's name of a fixed field; any other name as it is.
export function fieldName(name: string): string {
  return has('editor.fieldNames.' + name) ? t('editor.fieldNames.' + name) : name;
}
