// The calls and shapes of the links to other installations (remote mode).
import { signal } from '@preact/signals';
import { call } from '../../api';
import { has, t } from '../../i18n';

// Raised when a connection was added, changed or removed, so the top bar's switch reads them anew.
export const connectionsChanged = signal(0);

export interface Connection {
  id: number;
  name: string;
  url: string;
  token_prefix: string;
  created_at: number;
  created_by: string;
  last_check_at: number;
  last_check_ok: boolean;
  active: boolean;
}

export interface ConnectionList {
  connections: Connection[];
  active: number;
}

// The state of a connection, probed on the other installation when asked.
export interface ConnectionStatus {
  reachable: boolean;
  local_version: string;
  local_schema: number;
  local_commit: string;
  remote?: { version: string; schema: number; commit: string; build_date: string; user: string };
  version_mismatch?: boolean;
  error?: string;
  error_code?: string;
}

export interface ConnectionInput {
  name: string;
  url: string;
  token: string;
}

export const connectionsApi = {
  list: () => call<ConnectionList>('GET', '/connections'),
  create: (body: ConnectionInput) => call<Connection>('POST', '/connections', body),
  update: (id: number, body: ConnectionInput) => call<Connection>('PUT', `/connections/${id}`, body),
  remove: (id: number) => call<void>('DELETE', `/connections/${id}`),
  status: (id: number) => call<ConnectionStatus>('GET', `/connections/${id}/status`),
  // Selecting (or leaving with 0) reloads the page, so every view starts afresh against the
  // installation now steered.
  select: async (id: number) => {
    await call<void>('POST', '/connections/select', { id });
    location.reload();
  },
};

// The text of a coded error in a status answer (status 200 with "error_code").
export function statusError(st: ConnectionStatus): string {
  const code = st.error_code ?? '';
  return code && has('errors.' + code) ? t('errors.' + code) : (st.error ?? t('errors.unknown'));
}
