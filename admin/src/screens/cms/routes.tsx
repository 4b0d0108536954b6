// The CMS screens' routes: "#/admin/cms", "#/admin/cms/inbox", "#/admin/cms/schema", and the
// links that notifications carry ("settings/cms", "inbox"), which lead to their screens.
import { useEffect } from 'preact/hooks';
import { navigate } from '../../router';
import { Connection } from './Connection';
import { Inbox } from './Inbox';
import { Schema } from './Schema';

function Redirect({ to }: { to: string }) {
  useEffect(() => navigate(to), [to]);
  return null;
}

// The screen for the route's parts after "admin/cms" (or the link's parts); null when none fits.
export function cmsScreen(parts: string[]) {
  const [a, b, c] = parts;
  if (a === 'admin' && b === 'cms') {
    if (c === undefined) return <Connection />;
    if (c === 'inbox' && parts.length === 3) return <Inbox />;
    if (c === 'schema' && parts.length === 3) return <Schema />;
    return null;
  }
  if (a === 'settings' && b === 'cms' && parts.length === 2) return <Redirect to="/admin/cms" />;
  if (a === 'inbox' && parts.length === 1) return <Redirect to="/admin/cms/inbox" />;
  return null;
}
