CREATE TABLE translation_jobs (
  id INTEGER PRIMARY KEY,
  kind TEXT NOT NULL CHECK (kind IN ('page', 'item')),
  collection_id INTEGER NOT NULL DEFAULT 0,
  cms_id INTEGER NOT NULL,
  lang TEXT NOT NULL,
  title TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  source_collection_id INTEGER NOT NULL DEFAULT 0,
  source_cms_id INTEGER NOT NULL,
  source_lang TEXT NOT NULL,
  source_title TEXT NOT NULL DEFAULT '',
  source_package_id INTEGER NOT NULL DEFAULT 0,
  source_changed_at INTEGER NOT NULL,
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'done', 'dismissed')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL,
  closed_at INTEGER NOT NULL DEFAULT 0,
  closed_by TEXT NOT NULL DEFAULT '',
  closed_package_id INTEGER NOT NULL DEFAULT 0,
  note TEXT NOT NULL DEFAULT ''
);
CREATE UNIQUE INDEX translation_jobs_open
  ON translation_jobs (kind, collection_id, cms_id) WHERE state = 'open';
CREATE INDEX translation_jobs_state ON translation_jobs (state, updated_at);
