// Where the help button of each screen leads: route pattern → manual and heading id. A pattern's
// "*" stands for one segment; the pattern with the most segments that the route starts with wins.
// Every id here exists in all language versions of its manual (the manuals' content test reads
// this table).
export type Manual = 'REDAKTION' | 'ADMIN' | 'API';

export interface HelpTarget {
  manual: Manual;
  id: string;
}

export const helpMap: [string, Manual, string][] = [
  ['/', 'REDAKTION', 'meine-aufgaben'],
  ['/workspaces', 'REDAKTION', 'arbeitsbereiche-und-pakete'],
  ['/workspaces/*', 'REDAKTION', 'paket-anlegen'],
  ['/workspaces/*/team', 'REDAKTION', 'arbeitsbereiche-und-pakete'],
  ['/packages/*', 'REDAKTION', 'paketseite'],
  ['/packages/*/items/*', 'REDAKTION', 'formular-editor'],
  ['/packages/*/comment/*', 'REDAKTION', 'kommentare-und-paketprotokoll'],
  ['/package/*', 'REDAKTION', 'arbeitsbereiche-und-pakete'],
  ['/translations', 'REDAKTION', 'uebersetzungen'],
  ['/files', 'REDAKTION', 'dateien-verwalten'],
  ['/notifications', 'REDAKTION', 'benachrichtigungen-und-erwaehnungen'],
  ['/account', 'REDAKTION', 'eigenes-konto'],
  ['/help', 'REDAKTION', 'ueberblick'],
  ['/admin/users', 'ADMIN', 'benutzer-und-rollen'],
  ['/admin/users/*/rights', 'ADMIN', 'berechtigungen'],
  ['/admin/groups', 'ADMIN', 'gruppen-und-befristete-mitgliedschaften'],
  ['/admin/permissions', 'ADMIN', 'berechtigungen'],
  ['/admin/workspaces', 'ADMIN', 'arbeitsbereiche'],
  ['/admin/cms', 'ADMIN', 'cms-anbinden'],
  ['/admin/cms/inbox', 'ADMIN', 'eingang-fuer-neue-felder'],
  ['/admin/cms/schema', 'ADMIN', 'schema-abgleich'],
  ['/admin/mail', 'ADMIN', 'benachrichtigungen-und-e-mail'],
  ['/admin/sso', 'ADMIN', 'single-sign-on'],
  ['/admin/scim', 'ADMIN', 'scim-bereitstellung'],
  ['/admin/tokens', 'ADMIN', 'fernbetrieb-und-api-tokens'],
  ['/admin/connections', 'ADMIN', 'fernbetrieb-und-api-tokens'],
  ['/admin/transfer', 'ADMIN', 'konfiguration-uebertragen'],
  ['/admin/security', 'ADMIN', 'sicherheit'],
  ['/admin/audit', 'ADMIN', 'audit-protokoll'],
  ['/admin/system', 'ADMIN', 'sicherung-und-updates'],
];

// The section for a route's parts; an administrators' section falls back to the editors'
// overview for everybody else, who may not read that manual.
export function helpFor(parts: string[], admin: boolean): HelpTarget {
  let best: [string, Manual, string] | undefined;
  let bestLen = -1;
  for (const row of helpMap) {
    const pat = row[0].split('/').filter(Boolean);
    if (pat.length > parts.length || pat.length <= bestLen) continue;
    if (pat.every((p, i) => p === '*' || p === parts[i])) {
      best = row;
      bestLen = pat.length;
    }
  }
  if (!best || (best[1] !== 'REDAKTION' && !admin)) return { manual: 'REDAKTION', id: 'ueberblick' };
  return { manual: best[1], id: best[2] };
}

export function helpPath(target: HelpTarget): string {
  return `/help/${target.manual}/${encodeURIComponent(target.id)}`;
}
