CREATE TABLE cms_areas (
  key TEXT PRIMARY KEY,
  kind TEXT NOT NULL,
  ref TEXT NOT NULL DEFAULT '',
  label TEXT NOT NULL DEFAULT '',
  info TEXT NOT NULL DEFAULT '{}',
  blocks INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'new' CHECK (state IN ('new', 'hidden', 'released')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);

CREATE TABLE cms_fields (
  key TEXT PRIMARY KEY,
  scope TEXT NOT NULL,
  name TEXT NOT NULL,
  label TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '',
  required INTEGER NOT NULL DEFAULT 0,
  has_default INTEGER NOT NULL DEFAULT 0,
  design INTEGER NOT NULL DEFAULT 0,
  info TEXT NOT NULL DEFAULT '{}',
  sort INTEGER NOT NULL DEFAULT 0,
  state TEXT NOT NULL DEFAULT 'new' CHECK (state IN ('new', 'hidden', 'released')),
  created_at INTEGER NOT NULL,
  updated_at INTEGER NOT NULL
);
CREATE INDEX cms_fields_scope ON cms_fields (scope, sort);

CREATE TABLE schema_inbox (
  id INTEGER PRIMARY KEY,
  at INTEGER NOT NULL,
  target TEXT NOT NULL CHECK (target IN ('area', 'field')),
  key TEXT NOT NULL,
  change TEXT NOT NULL CHECK (change IN ('new', 'changed', 'removed')),
  label TEXT NOT NULL DEFAULT '',
  origin TEXT NOT NULL DEFAULT '',
  origin_label TEXT NOT NULL DEFAULT '',
  type TEXT NOT NULL DEFAULT '',
  details TEXT NOT NULL DEFAULT '{}',
  state TEXT NOT NULL DEFAULT 'open' CHECK (state IN ('open', 'released', 'hidden', 'dismissed')),
  resolved_at INTEGER,
  resolved_by TEXT NOT NULL DEFAULT ''
);
CREATE INDEX schema_inbox_state ON schema_inbox (state, at);
CREATE INDEX schema_inbox_key ON schema_inbox (key);

CREATE TABLE perm_areas (
  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
  area TEXT NOT NULL,
  actions INTEGER NOT NULL DEFAULT 0,
  PRIMARY KEY (group_id, area)
);

CREATE TABLE perm_fields (
  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
  area TEXT NOT NULL,
  field TEXT NOT NULL,
  access TEXT NOT NULL CHECK (access IN ('hidden', 'readonly', 'editable')),
  PRIMARY KEY (group_id, area, field)
);
CREATE INDEX perm_fields_field ON perm_fields (field);
