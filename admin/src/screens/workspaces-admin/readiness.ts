// Whether a workspace's team can get a package through: stages that nobody can approve (no
// reviewer, or only the person who would have submitted the package) and mounted areas that
// nobody in the team may publish. Read from the team, the chain, the group members and each team
// member's effective rights, before anyone submits or tries to publish.
import { api } from '../../api';
import type { UserRow } from '../../types';
import { rightsApi } from '../rights/api';
import type { PrincipalRef, WorkspaceView } from './api';

export interface TeamCheck {
  // Stages without anyone who could approve.
  noReviewer: string[];
  // Stages that someone of the team could submit into without anybody else to approve.
  authorOnly: { stage: string; author: string }[];
  // Mounted areas (their mount's label) that nobody of the team may publish.
  noPublisher: string[];
}

// The area a mount puts into the workspace; folders are files, not areas.
export function mountArea(m: { kind: string; ref: number; root: number }): string | null {
  if (m.kind === 'page') return 'site:' + m.root;
  if (m.kind === 'collection') return 'collection:' + m.ref;
  if (m.kind === 'globals') return 'globals';
  return null;
}

// Reads group members once per group.
function memberReader() {
  const cache = new Map<number, Promise<number[]>>();
  return (id: number) => {
    let p = cache.get(id);
    if (!p) {
      p = api.group(id).then(
        (g) => g.members.map((m) => m.user_id),
        () => [],
      );
      cache.set(id, p);
    }
    return p;
  };
}

async function usersOf(refs: PrincipalRef[], members: (id: number) => Promise<number[]>): Promise<Set<number>> {
  const out = new Set<number>();
  for (const r of refs) {
    if (r.user_id) out.add(r.user_id);
    else if (r.group_id) for (const id of await members(r.group_id)) out.add(id);
  }
  return out;
}

// At most this many people's rights are read for one check.
const maxPeople = 60;

export async function teamCheck(ws: WorkspaceView, users?: UserRow[]): Promise<TeamCheck> {
  const list = users ?? (await api.users());
  const byId = new Map(list.filter((u) => !u.disabled_at).map((u) => [u.id, u]));
  const name = (id: number) => byId.get(id)?.display_name || byId.get(id)?.username || '#' + id;
  const members = memberReader();
  const owners = await usersOf(
    ws.owners.map((p) => ({ user_id: p.user_id, group_id: p.group_id })),
    members,
  );
  const team = new Set([
    ...owners,
    ...(await usersOf(
      ws.members.map((p) => ({ user_id: p.user_id, group_id: p.group_id })),
      members,
    )),
  ]);
  for (const id of [...team]) if (!byId.has(id)) team.delete(id);

  const noReviewer: string[] = [];
  const authorOnly: TeamCheck['authorOnly'] = [];
  for (const s of ws.chain.stages) {
    const reviewers = [...(await usersOf(s.raw_reviewers, members))].filter((id) => byId.has(id));
    if (reviewers.length === 0) {
      noReviewer.push(s.name);
      continue;
    }
    const need = s.rule === 'n' ? Math.max(1, s.n) : 1;
    const author = reviewers.find((id) => team.has(id) && reviewers.length - 1 < need);
    if (author !== undefined) authorOnly.push({ stage: s.name, author: name(author) });
  }

  const areas = new Map<string, string>();
  for (const m of ws.mounts) {
    const a = mountArea(m);
    if (a && !areas.has(a)) areas.set(a, m.label || m.title || a);
  }
  const publishers = [...(ws.owners_publish_only ? owners : team)].filter((id) => byId.has(id)).slice(0, maxPeople);
  const open = new Set(areas.keys());
  if (publishers.some((id) => byId.get(id)!.role === 'admin')) open.clear();
  for (const id of publishers) {
    if (open.size === 0) break;
    if (byId.get(id)!.role === 'admin') continue;
    const perms = await rightsApi.user(id).catch(() => null);
    for (const a of perms?.areas ?? []) if (a.actions.includes('publish')) open.delete(a.key);
  }
  return { noReviewer, authorOnly, noPublisher: [...open].map((a) => areas.get(a)!) };
}

export const teamReady = (c: TeamCheck) => c.noReviewer.length === 0 && c.authorOnly.length === 0 && c.noPublisher.length === 0;
