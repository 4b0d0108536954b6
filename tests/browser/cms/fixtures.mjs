// Fixtures of the CMS screens' tests, on top of the frame (../lib/fixtures.mjs):
//   fake.schema()            the fake CMS's schema as GET /schema gives it
//   fake.putSchema(schema)   replaces it (give it a new version to be seen as changed)
//   fake.editSchema(fn)      reads, changes with fn and puts it back with the next version
//   fake.fault(rule)         a fault for the next matching requests ({ method, path, times, status,
//                            body }); every fault is cleared after the test
//   freePortURL()            an address where nothing listens
import { expect, freePort, test as base } from '../lib/fixtures.mjs';

export { check, expect, expectAccessible } from '../lib/fixtures.mjs';

async function control(url, method, path, body) {
  const res = await fetch(url + path, {
    method,
    headers: body === undefined ? {} : { 'Content-Type': 'application/json' },
    body: body === undefined ? undefined : JSON.stringify(body),
  });
  if (res.status !== 204) throw new Error(`fake CMS ${method} ${path}: ${res.status} ${await res.text()}`);
}

export const test = base.extend({
  fake: async ({ tp }, use) => {
    const fake = {
      async schema() {
        const res = await tp.cms.api('GET', '/api/v1/schema');
        expect(res.status).toBe(200);
        return res.body;
      },
      putSchema: (schema) => control(tp.cms.url, 'PUT', '/_fake/schema', schema),
      async editSchema(fn) {
        const s = await fake.schema();
        fn(s);
        s.version = String((parseInt(s.version, 10) || 0) + 1);
        await fake.putSchema(s);
        return s;
      },
      fault: (rule) => control(tp.cms.url, 'POST', '/_fake/faults', rule),
    };
    await use(fake);
    await control(tp.cms.url, 'DELETE', '/_fake/faults');
  },
});

// An address on a loopback port where nothing listens.
export async function freePortURL() {
  return `http://127.0.0.1:${await freePort()}`;
}
