// The mail settings calls (administrators): SMTP settings with a write-only password, the test
// mail, the queue's counts and problem mails with retry and clear, and the retention of read
// notifications.
import { call } from '../../api';

export type Security = 'starttls' | 'tls' | 'none';

export interface SMTPSettings {
  host: string;
  port: number;
  security: Security;
  username: string;
  from_name: string;
  from_addr: string;
  has_password: boolean;
  updated_at?: number;
  updated_by?: string;
}

export interface ProblemMail {
  id: number;
  user_id: number;
  username?: string;
  bundle_key: string;
  item_count: number;
  first_at: number;
  last_at: number;
  state: 'pending' | 'failed' | 'dropped' | 'sent';
  attempts: number;
  next_at: number;
  last_error: string;
  to_addr: string;
  subject: string;
  sent_at: number;
}

export interface MailPayload {
  configured: boolean;
  smtp: SMTPSettings;
  public_url: string;
  retention_days: number;
  stats: { pending: number; sent: number; failed: number; dropped: number } | null;
  problems: ProblemMail[] | null;
  retried?: number;
}

export interface SMTPInput {
  host: string;
  port: number;
  security: string;
  username: string;
  password: string;
  clear_password: boolean;
  from_name: string;
  from_addr: string;
  retention_days?: number;
}

export const mailApi = {
  get: () => call<MailPayload>('GET', '/settings/mail'),
  save: (body: Partial<SMTPInput>) => call<MailPayload>('PUT', '/settings/mail', body),
  test: (body: SMTPInput) => call<{ ok: boolean; to: string }>('POST', '/settings/mail/test', body),
  removeSMTP: () => call<MailPayload>('DELETE', '/settings/mail/smtp'),
  retry: (ids?: number[]) => call<MailPayload>('POST', '/settings/mail/retry', ids ? { ids } : {}),
  clear: () => call<MailPayload>('POST', '/settings/mail/clear'),
};
