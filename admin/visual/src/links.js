// The decision of the link box: remove the link, apply the address, or ignore it.

const ALLOWED = ['http:', 'https:', 'mailto:', 'tel:'];

// Reads an address as browsers do: leading and trailing blanks and control characters go, and so
// does every tab, CR and LF inside. Returns {kind: "remove"}, {kind: "apply", href} or
// {kind: "ignore"} (a scheme outside http, https, mailto and tel, in any letter case).
export function linkAction(raw) {
  const href = String(raw ?? '')
    .replace(
      /^[\u0000-\u0020\u007f-\u009f\u00a0\u2000-\u200b\u2028\u2029\u3000\ufeff]+|[\u0000-\u0020\u007f-\u009f\u00a0\u2000-\u200b\u2028\u2029\u3000\ufeff]+$/g,
      '',
    )
    .replace(/[\t\r\n]/g, '');
  if (href === '') return { kind: 'remove' };
  if (href.startsWith('/') || href.startsWith('#')) return { kind: 'apply', href };
  const m = /^([a-zA-Z][a-zA-Z0-9+.-]*):/.exec(href);
  if (!m) return { kind: 'apply', href };
  const scheme = m[1].toLowerCase() + ':';
  return ALLOWED.includes(scheme) ? { kind: 'apply', href } : { kind: 'ignore' };
}
