// Translation jobs: a version in another language that needs a look because its source changed.
// The list, the count in the menu, dismissing, and the source language (administrators).
import { signal } from '@preact/signals';
import { call } from '../../api';

export interface TranslationJob {
  id: number;
  kind: 'page' | 'item';
  collection_id: number;
  cms_id: number;
  lang: string;
  title: string;
  path: string;
  source_collection_id: number;
  source_cms_id: number;
  source_lang: string;
  source_title: string;
  source_package_id: number;
  source_changed_at: number;
  state: 'open' | 'done' | 'dismissed';
  created_at: number;
  updated_at: number;
  closed_at: number;
  closed_by: string;
  closed_package_id: number;
  note: string;
  package?: { id: number; title: string; state: string; workspace_id: number } | null;
  workspaces?: { id: number; name: string }[];
  can_act?: boolean;
  gone?: boolean;
}

export type JobCounts = { open: number; done: number; dismissed: number } | null;

export interface JobList {
  jobs: TranslationJob[];
  counts: JobCounts;
  enabled: boolean;
  source_lang: string;
}

export interface TranslationSettings {
  source_lang: string;
  enabled: boolean;
  languages: string[];
  counts: JobCounts;
  updated_at: number;
  updated_by: string;
}

export const translationApi = {
  list: (state: 'open' | 'closed' | 'all') => call<JobList>('GET', `/translations?state=${state}`),
  count: () => call<{ count: number; enabled: boolean }>('GET', '/translations/count'),
  dismiss: (id: number, note: string) => call<TranslationJob>('POST', `/translations/${id}/dismiss`, { note }),
  settings: () => call<TranslationSettings>('GET', '/settings/translations'),
  saveSettings: (source_lang: string) => call<TranslationSettings>('PUT', '/settings/translations', { source_lang }),
};

// The number of jobs waiting for the signed-in person (shown in the menu).
export const openJobs = signal(0);

export function refreshJobCount() {
  translationApi.count().then(
    (r) => (openJobs.value = r.enabled ? r.count : 0),
    () => undefined,
  );
}
