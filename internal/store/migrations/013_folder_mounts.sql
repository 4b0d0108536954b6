CREATE TABLE workspace_mounts_new (
  workspace_id INTEGER NOT NULL REFERENCES workspaces(id) ON DELETE CASCADE,
  kind TEXT NOT NULL CHECK (kind IN ('page', 'collection', 'globals', 'folder')),
  ref INTEGER NOT NULL DEFAULT 0,
  root INTEGER NOT NULL DEFAULT 0,
  label TEXT NOT NULL DEFAULT '',
  PRIMARY KEY (workspace_id, kind, ref)
);
INSERT INTO workspace_mounts_new (workspace_id, kind, ref, root, label)
  SELECT workspace_id, kind, ref, root, label FROM workspace_mounts;
DROP TABLE workspace_mounts;
ALTER TABLE workspace_mounts_new RENAME TO workspace_mounts;
