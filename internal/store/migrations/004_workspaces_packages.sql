CREATE TABLE workspaces (
  id INTEGER PRIMARY KEY,
  name TEXT NOT NULL COLLATE NOCASE UNIQUE,
  description TEXT NOT NULL DEFAULT '',
  owners_publish_only INTEGER NOT NULL DEFAULT 0,
  frozen INTEGER NOT NULL DEFAULT 0,
  frozen_at INTEGER NOT NULL DEFAULT 0,
  frozen_by TEXT NOT NULL DEFAULT '',
  archived INTEGER NOT NULL DEFAULT 0,
  chain TEXT NOT NULL DEFAULT '{}',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE workspace_mounts (
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('page', 'collection', 'globals')),
  ref INTEGER NOT NULL DEFAULT 0,
  root INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (workspace_id, kind, ref)
);

CREATE TABLE workspace_team (
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  role TEXT NOT NULL CHECK (role IN ('owner', 'member')),
  user_id INTEGER REFERENCES users(id) ON DELETE CASCADE,
  group_id INTEGER REFERENCES user_groups(id) ON DELETE CASCADE,
  CHECK ((user_id IS NULL) <> (group_id IS NULL))
);
CREATE UNIQUE INDEX workspace_team_unique
  ON workspace_team (workspace_id, role, IFNULL(user_id, 0), IFNULL(group_id, 0));

CREATE TABLE packages (
  id INTEGER PRIMARY KEY,
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  title TEXT NOT NULL,
  description TEXT NOT NULL DEFAULT '',
  created_by INTEGER REFERENCES users(id) ON DELETE SET NULL,
  created_by_name TEXT NOT NULL DEFAULT '',
  state TEXT NOT NULL DEFAULT 'editing' CHECK (state IN ('editing', 'in_review', 'ready', 'published', 'discarded')),
  stage INTEGER NOT NULL DEFAULT 0,
  resume_stage INTEGER NOT NULL DEFAULT 0,
  stage_since INTEGER NOT NULL DEFAULT 0,
  round INTEGER NOT NULL DEFAULT 0,
  chain TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL DEFAULT '',
  authors TEXT NOT NULL DEFAULT '[]',
  scheduled_at INTEGER,
  submitted_at INTEGER NOT NULL DEFAULT 0,
  ready_at INTEGER NOT NULL DEFAULT 0,
  published_at INTEGER NOT NULL DEFAULT 0,
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX packages_workspace ON packages (workspace_id, state);
CREATE INDEX packages_state ON packages (state);

CREATE TABLE package_items (
  id INTEGER PRIMARY KEY,
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('page', 'item', 'global')),
  collection_id INTEGER NOT NULL DEFAULT 0,
  cms_id INTEGER NOT NULL DEFAULT 0,
  temp_key TEXT NOT NULL DEFAULT '',
  op TEXT NOT NULL CHECK (op IN ('create', 'update', 'delete')),
  parent_id INTEGER NOT NULL DEFAULT 0,
  area TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  path TEXT NOT NULL DEFAULT '',
  base_updated_at INTEGER NOT NULL DEFAULT 0,
  base TEXT NOT NULL DEFAULT '{}',
  draft TEXT NOT NULL DEFAULT '{}',
  authors TEXT NOT NULL DEFAULT '[]',
  updated_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE UNIQUE INDEX package_items_object
  ON package_items (package_id, kind, collection_id, cms_id) WHERE cms_id <> 0;
CREATE INDEX package_items_cms ON package_items (kind, collection_id, cms_id);

CREATE TABLE package_approvals (
  id INTEGER PRIMARY KEY,
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  round INTEGER NOT NULL,
  stage INTEGER NOT NULL,
  stage_id TEXT NOT NULL DEFAULT '',
  user_id INTEGER REFERENCES users(id) ON DELETE SET NULL,
  username TEXT NOT NULL DEFAULT '',
  content_hash TEXT NOT NULL,
  comment TEXT NOT NULL DEFAULT '',
  at INTEGER NOT NULL
);
CREATE INDEX package_approvals_pkg ON package_approvals (package_id, round, stage);

CREATE TABLE package_events (
  id INTEGER PRIMARY KEY,
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  at INTEGER NOT NULL,
  user_id INTEGER,
  username TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL,
  stage INTEGER NOT NULL DEFAULT -1,
  content_hash TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '{}'
);
CREATE INDEX package_events_pkg ON package_events (package_id, id);

CREATE TABLE package_comments (
  id INTEGER PRIMARY KEY,
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  user_id INTEGER,
  username TEXT NOT NULL DEFAULT '',
  kind TEXT NOT NULL DEFAULT 'comment' CHECK (kind IN ('comment', 'rejection')),
  body TEXT NOT NULL,
  at INTEGER NOT NULL
);
CREATE INDEX package_comments_pkg ON package_comments (package_id, id);

CREATE TABLE package_assets (
  package_id INTEGER NOT NULL REFERENCES packages(id) ON DELETE CASCADE,
  file_id INTEGER NOT NULL,
  name TEXT NOT NULL DEFAULT '',
  mime TEXT NOT NULL DEFAULT '',
  size INTEGER NOT NULL DEFAULT 0,
  uploaded_by TEXT NOT NULL DEFAULT '',
  created_at INTEGER NOT NULL,
  PRIMARY KEY (package_id, file_id)
);
