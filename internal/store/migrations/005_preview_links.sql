ALTER TABLE package_items ADD COLUMN rev INTEGER NOT NULL DEFAULT 1;

CREATE TABLE preview_links (
  id INTEGER PRIMARY KEY,
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  token_hash TEXT NOT NULL UNIQUE,
  label TEXT NOT NULL DEFAULT '',
  allow_comments INTEGER NOT NULL DEFAULT 0,
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_by_name TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  expires_at INTEGER NOT NULL,
  revoked_at INTEGER NOT NULL DEFAULT 0,
  revoked_by TEXT NOT NULL DEFAULT '',
  revoke_reason TEXT NOT NULL DEFAULT '',
  views INTEGER NOT NULL DEFAULT 0,
  first_view_at INTEGER NOT NULL DEFAULT 0,
  last_view_at INTEGER NOT NULL DEFAULT 0,
  logged_views INTEGER NOT NULL DEFAULT 0,
  logged_at INTEGER NOT NULL DEFAULT 0
);
CREATE INDEX preview_links_pkg ON preview_links (package_id);

ALTER TABLE package_comments ADD COLUMN external INTEGER NOT NULL DEFAULT 0;
ALTER TABLE package_comments ADD COLUMN link_label TEXT NOT NULL DEFAULT '';
