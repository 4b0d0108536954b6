// A notification as words and as an address: the sentence from its type, variant and params in
// the chosen language (a type this front end does not know gets a general sentence), its detail
// (the comment or reason it carries) and the screen its link opens.
import { has, t } from '../../i18n';
import type { Notification } from './api';

// A title or name stands on one line in a sentence: each run of control characters and line or
// paragraph separators becomes one space (as the server's mail texts have them).
function oneLine(params: Record<string, unknown>): Record<string, unknown> {
  const out: Record<string, unknown> = {};
  for (const [k, v] of Object.entries(params)) out[k] = typeof v === 'string' ? v.replace(/[\u0000-\u001f\u007f-\u009f\u2028\u2029]+/g, ' ') : v;
  return out;
}

// The sentence of a notification.
export function sentence(n: Pick<Notification, 'type' | 'params'>): string {
  const p = oneLine(n.params ?? {});
  const variant = typeof p.variant === 'string' && p.variant ? p.variant : '';
  const params = { ...p, title: p.title ?? '', by_name: p.by_name || t('notifications.someone') };
  if (variant && has(`notifications.variant.${n.type}.${variant}`)) return t(`notifications.variant.${n.type}.${variant}`, params);
  if (n.type && has(`notifications.type.${n.type}`)) return t(`notifications.type.${n.type}`, params);
  return t('notifications.type.unknown', { ...params, type: n.type || '?' });
}

// The comment, body or reason that goes with it, if any.
export function detail(n: Pick<Notification, 'params'>): string {
  for (const k of ['comment', 'body', 'reason']) {
    const v = n.params?.[k];
    if (typeof v === 'string' && v.trim()) return v;
  }
  return '';
}

// The front-end path of a link as the server writes it ("package/12", also "/#/package/12" or
// "#/package/12" as mails carry it): "/package/12".
export function linkPath(link: string): string {
  const bare = link.replace(/^\/?#?\/?/, '');
  return '/' + bare;
}
