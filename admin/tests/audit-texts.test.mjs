// Every detail key that the server writes into the audit log has its text in all five catalogues
// (audit.keys), so the audit log shows no key in English. The keys are read from the server sources:
// the details handed to the audit writers, followed through local objects, the helpers that return
// them, the helpers that fill them and the wrappers that pass them on, so a new key without a text
// fails here.
import assert from 'node:assert/strict';
import { readdirSync, readFileSync } from 'node:fs';
import { dirname, join } from 'node:path';
import { test } from 'node:test';
import { fileURLToPath } from 'node:url';
import { langs, lookup } from './texts.mjs';

const serverDir = join(dirname(fileURLToPath(import.meta.url)), '..', '..', 'internal', 'server');

// Whether a string or character literal starts at i (a quote between two digits separates them).
const literalAt = (s, i) => s[i] === '"' || (s[i] === "'" && !(/[\dA-Fa-f]/.test(s[i - 1] ?? '') && /[\dA-Fa-f]/.test(s[i + 1] ?? '')));

// Skips a string or character literal that starts at i; returns the index of its closing quote.
function skipLiteral(s, i) {
  const q = s[i];
  for (i++; i < s.length && s[i] !== q; i++) if (s[i] === '\\') i++;
  return i;
}

// The text from the bracket at open to its partner, both included.
function balanced(s, open) {
  let depth = 0;
  for (let i = open; i < s.length; i++) {
    const c = s[i];
    if (literalAt(s, i)) i = skipLiteral(s, i);
    else if ('({['.includes(c)) depth++;
    else if (')}]'.includes(c) && --depth === 0) return s.slice(open, i + 1);
  }
  return s.slice(open);
}

// The arguments of a call (the text between its parentheses), split at the commas outside brackets.
function splitArgs(inner) {
  const out = [];
  let depth = 0;
  let start = 0;
  for (let i = 0; i < inner.length; i++) {
    const c = inner[i];
    if (literalAt(inner, i)) i = skipLiteral(inner, i);
    else if ('({['.includes(c)) depth++;
    else if (')}]'.includes(c)) depth--;
    else if (c === ',' && depth === 0) {
      out.push(inner.slice(start, i).trim());
      start = i + 1;
    }
  }
  out.push(inner.slice(start).trim());
  return out.filter((a) => a !== '');
}

// The source without its comments; string, character and raw string literals are kept whole.
function withoutComments(src) {
  let out = '';
  for (let i = 0; i < src.length; i++) {
    const raw = /^R"([^(\s]*)\(/.exec(src.slice(i, i + 20));
    if (raw) {
      const end = src.indexOf(')' + raw[1] + '"', i);
      out += src.slice(i, end + raw[1].length + 2);
      i = end + raw[1].length + 1;
    } else if (literalAt(src, i)) {
      const end = skipLiteral(src, i);
      out += src.slice(i, end + 1);
      i = end;
    } else if (src.startsWith('//', i)) {
      i = src.indexOf('\n', i) - 1;
      if (i < 0) break;
    } else if (src.startsWith('/*', i)) {
      i = src.indexOf('*/', i) + 1;
    } else out += src[i];
  }
  return out;
}

const esc = (s) => s.replace(/[.*+?^${}()|[\]\\]/g, '\\$&');
const unmoved = (expr) =>
  expr
    .trim()
    .replace(/^std::move\(([\s\S]*)\)$/, '$1')
    .trim();

// The functions of the server sources: a definition starts in the first column and runs to the
// next line that does (the closing brace), the style of the whole tree.
function functions() {
  const out = [];
  for (const name of readdirSync(serverDir)) {
    if (!name.endsWith('.cc') || name.includes('_test')) continue;
    const src = withoutComments(readFileSync(join(serverDir, name), 'utf8'));
    for (const chunk of src.split(/\n(?=\S)/)) {
      const head = /^[^{;=]*?(?:\w+::)*(\w+)\s*\(/.exec(chunk);
      const brace = chunk.indexOf('{', head ? head.index + head[0].length : 0);
      if (!head || brace < 0) continue;
      const params = splitArgs(balanced(chunk, head.index + head[0].length - 1).slice(1, -1));
      out.push({
        file: name,
        name: head[1],
        params,
        returnsObject: /\bobject\s+(?:\w+::)*\w+\s*\($/.test(chunk.slice(0, head.index + head[0].length)),
        body: chunk.slice(brace),
      });
    }
  }
  return out;
}

// Every call of fn in body: its arguments.
function calls(body, fn) {
  const out = [];
  for (const m of body.matchAll(new RegExp(`(?<![\\w:])${fn}\\s*\\(`, 'g'))) out.push(splitArgs(balanced(body, m.index + m[0].length - 1).slice(1, -1)));
  return out;
}

function auditDetailKeys() {
  const fns = functions();
  const byName = new Map();
  for (const f of fns) byName.set(f.name, [...(byName.get(f.name) ?? []), f]);
  // The writers and the position of their details argument; AddAudit takes the entry itself.
  const writers = new Map([
    ['audit', 5],
    ['auditAs', 6],
    ['auditSystem', 1],
    ['AddAudit', 0],
  ]);

  // The top-level keys of a details expression within the function fn.
  function keysOf(expr, fn, seen) {
    const keys = new Set();
    expr = unmoved(expr);
    // Literal objects: {{"key", value}, ...}, also behind a type name.
    let depth = 0;
    for (let i = 0; i < expr.length; i++) {
      const c = expr[i];
      if (literalAt(expr, i)) i = skipLiteral(expr, i);
      else if (c === '{' && ++depth === 2) {
        const m = /^\{\s*"(\w+)"\s*,/.exec(expr.slice(i));
        if (m) keys.add(m[1]);
      } else if (c === '}') depth--;
    }
    for (const m of expr.matchAll(/\bdetails\(\s*"(\w+)"/g)) keys.add(m[1]);
    // Helpers that return the object.
    for (const m of expr.matchAll(/(?<![\w.>:])(\w+)\s*\(/g))
      for (const h of byName.get(m[1]) ?? []) {
        if (!h.returnsObject || seen.has(h)) continue;
        seen.add(h);
        for (const r of h.body.matchAll(/\breturn\s+([^;]*);/g)) for (const k of keysOf(r[1], h, seen)) keys.add(k);
      }
    if (!/^[A-Za-z_][\w.]*$/.test(expr)) return keys;
    // A local object (or an entry's Details): what is set on it, what it starts as, and what the
    // helpers that take it by reference put in.
    const v = esc(expr);
    for (const m of fn.body.matchAll(new RegExp(`(?<![\\w.])${v}\\s*\\[\\s*(?:"(\\w+)"|\\w+)\\s*\\]`, 'g'))) {
      if (m[1]) keys.add(m[1]);
      else for (const p of fn.body.matchAll(/\{\s*"(\w+)"\s*,/g)) keys.add(p[1]); // a key from a table of the function
    }
    for (const m of fn.body.matchAll(new RegExp(`(?<![\\w.])${v}\\s*\\.(?:emplace|insert_or_assign)\\(\\s*"(\\w+)"`, 'g'))) keys.add(m[1]);
    for (const m of fn.body.matchAll(new RegExp(`(?<![\\w.])${v}\\s*(\\{|=(?!=))`, 'g'))) {
      const rest = fn.body.slice(m.index + m[0].length - 1);
      const init = m[1] === '{' ? balanced(rest, 0) : rest.slice(1, rest.indexOf(';'));
      for (const k of keysOf(init, fn, seen)) keys.add(k);
    }
    for (const m of fn.body.matchAll(/(?<![\w.>:])(\w+)\s*\(/g)) {
      const at = calls(fn.body.slice(m.index), m[1])[0]?.findIndex((a) => unmoved(a) === expr) ?? -1;
      if (at < 0) continue;
      for (const h of byName.get(m[1]) ?? []) {
        const p = /\bobject\s*&\s*(\w+)$/.exec(h.params[at] ?? '');
        if (!p || seen.has(h)) continue;
        seen.add(h);
        for (const k of keysOf(p[1], h, seen)) keys.add(k);
      }
    }
    return keys;
  }

  // A function that hands one of its object parameters to a writer is a writer too.
  const found = new Map();
  for (let grown = true; grown;) {
    grown = false;
    for (const fn of fns)
      for (const [w, at] of [...writers])
        for (const args of calls(fn.body, w)) {
          if (args[at] === undefined) continue;
          const expr = w === 'AddAudit' ? unmoved(args[at]) + '.Details' : args[at];
          const param = fn.params.findIndex((p) => new RegExp(`\\bobject\\s+${esc(unmoved(expr))}$`).test(p));
          if (param >= 0 && !writers.has(fn.name)) {
            writers.set(fn.name, param);
            grown = true;
          }
          for (const k of keysOf(expr, fn, new Set())) found.set(k, `${fn.file} ${fn.name}`);
        }
  }
  return found;
}

const serverKeys = auditDetailKeys();

test('the scan finds the keys of each way the server hands over details', () => {
  const keys = serverKeys;
  const expected = {
    deleted: 'details() in the call',
    stage_name: 'a literal object in the call',
    had_2fa: 'set on a local object',
    change: 'a local object with a start value',
    display_name: 'a helper that returns the object',
    cms_id: 'a helper that returns the object',
    content_hash: 'added by a wrapper',
    frozen: 'handed to a wrapper of a wrapper',
    problems: 'put in by a helper taking the object by reference',
    created: "an entry's Details",
    rules_removed: "an entry's Details set whole",
  };
  const missed = Object.entries(expected).filter(([k]) => !keys.has(k));
  assert.deepEqual(missed, []);
});

test('every audit detail key of the server has its text in each catalogue', () => {
  const missing = [];
  for (const [key, where] of serverKeys)
    for (const l of langs) {
      const text = lookup(l, 'audit.keys.' + key);
      if (typeof text !== 'string' || !text.trim()) missing.push(`${l} ${key} (${where})`);
    }
  assert.deepEqual(missing.sort(), []);
});
