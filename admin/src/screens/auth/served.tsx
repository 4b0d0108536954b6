// The sign-in page as the server puts it into the index page for a person who will see sign-in
// (no session, first setup done): drawn by the browser from the HTML before any script runs, in
// the markup and classes that SignIn and AuthPage render, so that the script takes it over in place
// (main.tsx). Made at build time (tools/build.mjs) into dist/signin-form.html.
//
// Each text is there in every language ('<span lang="de">'); the rules at its head show only those
// of the document's language, which the page's inline script (index.html) sets before the body is
// read. That script also puts in the attributes' texts (from the table in "data-texts"), marks the
// theme in use and drops the passkey button where the browser has none; from before the body is
// read it holds any press of "Sign in" (a button or Enter) or of the passkey button for the script,
// so the browser never sends the form itself and the form is usable from its first frame. Should
// the inline script not run with scripts on, a press sends the form by POST to the page's own
// address, which refuses it: never the password in an address.
import type { ComponentChildren, VNode } from 'preact';
import { Icon } from '../../ui/icons';

// The id of the served page's outer element; it loses it when the script takes the page over.
export const servedId = 'signin-served';

// The catalogue keys of the page's texts.
export const servedKeys = [
  'auth.signInTitle',
  'auth.signInIntro',
  'auth.login',
  'user.password',
  'auth.signIn',
  'auth.or',
  'auth.withPasskey',
  'account.language',
  'account.theme',
  'account.theme_light',
  'account.theme_dark',
  'account.theme_system',
] as const;
const attributeKeys = ['account.language', 'account.theme', 'account.theme_light', 'account.theme_dark', 'account.theme_system'];

type Texts = Record<string, string>;

function Page({ table }: { table: Record<string, Texts> }) {
  const en = table.en!;
  const text = (key: string) => Object.keys(table).map((l) => <span lang={l}>{table[l]![key]}</span>);
  // The texts of attributes, by language.
  const attributes = Object.fromEntries(Object.entries(table).map(([l, t]) => [l, Object.fromEntries(attributeKeys.map((k) => [k, t[k]]))]));
  return (
    <div class="full-page" id={servedId} data-texts={JSON.stringify(attributes)}>
      <main class="auth-card" id="main">
        <div class="auth-brand">
          <span class="brand-mark" aria-hidden="true">
            T
          </span>
          <span>TavrinPublish</span>
        </div>
        <h1>{text('auth.signInTitle')}</h1>
        <p class="auth-subtitle">{text('auth.signInIntro')}</p>
        <form class="form" method="post" novalidate>
          <div class="form-summary" tabindex={-1} hidden></div>
          <div class="field">
            <label for="signin-login">{text('auth.login')}</label>
            <input id="signin-login" name="login" autocomplete="username webauthn" required autofocus />
          </div>
          <div class="field">
            <label for="signin-password">{text('user.password')}</label>
            <input id="signin-password" name="password" type="password" autocomplete="current-password" required />
          </div>
          <button type="submit" class="btn btn-primary btn-block">
            {text('auth.signIn')}
          </button>
        </form>
        <div class="divider" data-passkey>
          {text('auth.or')}
        </div>
        <div class="alt-signin">
          <button type="button" class="btn btn-secondary btn-block" data-passkey>
            <Icon name="key" />
            {text('auth.withPasskey')}
          </button>
        </div>
      </main>
      <footer class="auth-foot">
        <label class="lang-pick">
          <Icon name="languages" size={16} />
          <span class="sr-only">{text('account.language')}</span>
          <select aria-label={en['account.language']} data-t-label="account.language">
            <option value="en">English</option>
            <option value="de">Deutsch</option>
            <option value="fr">Français</option>
            <option value="it">Italiano</option>
            <option value="es">Español</option>
          </select>
        </label>
        <div class="segmented" role="radiogroup" aria-label={en['account.theme']} data-t-label="account.theme">
          {(
            [
              ['light', 'sun'],
              ['dark', 'moon'],
              ['system', 'monitor'],
            ] as const
          ).map(([v, icon]) => (
            <button
              role="radio"
              aria-checked={v === 'system' ? 'true' : 'false'}
              class={v === 'system' ? 'on' : undefined}
              title={en['account.theme_' + v]}
              data-t-title={'account.theme_' + v}
              data-theme-choice={v}
            >
              <Icon name={icon} size={16} />
              <span>{text('account.theme_' + v)}</span>
            </button>
          ))}
        </div>
      </footer>
    </div>
  );
}

const escapes: Record<string, string> = { '&': '&amp;', '<': '&lt;', '>': '&gt;', '"': '&quot;' };
const escape = (s: string) => s.replace(/[&<>"]/g, (c) => escapes[c]!);
const empty = new Set(['input', 'meta', 'link', 'br', 'img']);

// The HTML of a tree of elements and of function components that use no hooks.
function html(node: ComponentChildren): string {
  if (node === null || node === undefined || typeof node === 'boolean') return '';
  if (Array.isArray(node)) return node.map(html).join('');
  if (typeof node !== 'object') return escape(String(node));
  const { type, props } = node as VNode<Record<string, unknown>>;
  if (typeof type === 'function') return html((type as (p: unknown) => ComponentChildren)(props));
  let out = '<' + type;
  for (const [k, v] of Object.entries(props)) {
    if (k === 'children' || v === undefined || v === null || v === false) continue;
    out += v === true ? ` ${k}` : ` ${k}="${escape(String(v))}"`;
  }
  out += '>';
  if (empty.has(type as string)) return out;
  return out + html(props.children as ComponentChildren) + `</${type}>`;
}

type Tree = { [key: string]: string | Tree };
const lookup = (tree: Tree, key: string) => key.split('.').reduce<string | Tree | undefined>((t, k) => (typeof t === 'object' ? t[k] : undefined), tree);

// The served page for the catalogues given (language to its catalogue), English first; a text
// missing from a catalogue is taken from the English one.
export function servedSignIn(catalogues: Record<string, Tree>): string {
  const table: Record<string, Texts> = {};
  for (const [l, tree] of Object.entries(catalogues)) {
    table[l] = Object.fromEntries(servedKeys.map((k) => [k, String(lookup(tree, k) ?? lookup(catalogues.en!, k))]));
  }
  const only = Object.keys(table)
    .map((l) => `html:not([lang=${l}]) #${servedId} [lang=${l}]{display:none}`)
    .join('');
  // Without script the form could not be sent: the page then shows only its note.
  return `<style>${only}</style>` + html(<Page table={table} />) + `<noscript><style>#${servedId}{display:none}</style></noscript>`;
}
