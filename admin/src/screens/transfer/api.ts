// Typed calls of the configuration transfer. The export is a plain download of
// "/api/v1/config/export" (a GET needs no request header), so the browser keeps the server's
// file name.
import { call } from '../../api';

export const EXPORT_URL = '/api/v1/config/export';
export const MAX_IMPORT = 4 * 1024 * 1024;

export interface ImportWarning {
  code: string;
  params?: Record<string, unknown>;
}

export interface ImportReport {
  applied: boolean;
  groups: { created: string[]; updated: string[]; unchanged: string[] };
  rules: Record<'areas_set' | 'areas_removed' | 'fields_set' | 'fields_removed' | 'folders_set' | 'folders_removed', number>;
  workspaces: { created: string[]; updated: string[]; unchanged: string[]; skipped: string[] };
  warnings: ImportWarning[];
}

export const transferApi = {
  importConfig: (doc: unknown, dryRun: boolean) => call<ImportReport>('POST', '/config/import' + (dryRun ? '?dry_run=1' : ''), doc),
};
