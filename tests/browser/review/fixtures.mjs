// The review and publishing screens' fixture: on top of the work screens' fixture (its fake CMS
// with pages and articles, the team olivia (owner), mia (member), rex and rita (reviewers)), in
// workers of its own, a workspace "Newsroom" whose chain has two stages: "Desk" (rule "one") and
// "Legal" (rule "all"). Mia is named in both, so the four-eyes rule keeps her, the author of the
// packages, out.
// `review` (worker): { ws, work (the work fixture), draftPackage(title, target, changes) (a
//   package of mia's changing fields of one object: target { page: title } or { article: title }),
//   readyPackage(title, target, changes) (the same, overridden to "ready" by the administrator),
//   liveChange(pageId, data) (a change of a page made in the CMS, outside the program),
//   fault(rule) (the fake CMS's fault for the next matching requests), clearFaults() }.
import { control } from '../cms/fixtures.mjs';
import { test as base } from '../work/fixtures.mjs';
export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

export const test = base.extend({
  tpSeed: [{ name: 'review', connect: false, pages: 0, items: 0 }, { scope: 'worker', option: true }],

  review: [
    async ({ tp, work }, use, workerInfo) => {
      const { users, cms } = work;
      const everyone = [users.mia, users.rex, users.rita].map((u) => ({ user_id: u.id }));
      const ws = await work.workspace('Newsroom', {
        chain: {
          after_reject: 'restart',
          stages: [
            { name: 'Desk', rule: 'one', reviewers: everyone, deadline_days: 3 },
            { name: 'Legal', rule: 'all', reviewers: everyone },
          ],
        },
      });
      const draftPackage = async (title, target, changes) => {
        const mia = await work.api('mia');
        const { package: pkg } = await mia.must('POST', `/workspaces/${ws.id}/packages`, { title, description: '' }, 201);
        const body = target.page
          ? { kind: 'page', op: 'update', id: work.pageId(target.page) }
          : { kind: 'item', op: 'update', collection: 1, id: work.itemId(target.article) };
        const added = await mia.must('POST', `/packages/${pkg.id}/items`, body, 201);
        // A saved draft is merged into the stored one: only the changed fields are sent.
        await mia.must('PUT', `/packages/${pkg.id}/items/${added.id}`, { data: target.page ? changes : { data: changes } });
        return { id: pkg.id, item: added.id };
      };
      let batch = 0;
      await use({
        ws,
        work,
        draftPackage,
        async readyPackage(title, target, changes) {
          const p = await draftPackage(title, target, changes);
          await tp.api.must('POST', `/packages/${p.id}/override`, { reason: 'Prepared by the test' });
          return p;
        },
        async liveChange(id, data) {
          const res = await cms.api('POST', '/api/v1/batch', {
            idempotency_key: `review-live-${workerInfo.workerIndex}-${++batch}`,
            on_behalf_of: 'CMS editor',
            ops: [{ op: 'update', kind: 'page', id, data }],
          });
          if (res.status !== 200) throw new Error(`live change: ${res.status} ${res.text}`);
        },
        fault: (rule) => control(cms.url, 'POST', '/_fake/faults', rule),
        clearFaults: () => control(cms.url, 'DELETE', '/_fake/faults'),
      });
    },
    { scope: 'worker', timeout: 120000 },
  ],
});
