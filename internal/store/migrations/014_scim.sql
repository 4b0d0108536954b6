ALTER TABLE users ADD COLUMN disabled_at INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN scim INTEGER NOT NULL DEFAULT 0;
ALTER TABLE users ADD COLUMN scim_id TEXT NOT NULL DEFAULT '';

ALTER TABLE user_groups ADD COLUMN scim INTEGER NOT NULL DEFAULT 0;
ALTER TABLE user_groups ADD COLUMN scim_id TEXT NOT NULL DEFAULT '';

CREATE TABLE group_members_new (
  group_id INTEGER NOT NULL REFERENCES user_groups(id) ON DELETE CASCADE,
  user_id INTEGER NOT NULL REFERENCES users(id) ON DELETE CASCADE,
  origin TEXT NOT NULL DEFAULT 'manual' CHECK (origin IN ('manual', 'idp', 'scim')),
  expires_at INTEGER,
  created_at INTEGER NOT NULL,
  PRIMARY KEY (group_id, user_id, origin)
);
INSERT INTO group_members_new (group_id, user_id, origin, expires_at, created_at)
  SELECT group_id, user_id, origin, expires_at, created_at FROM group_members;
DROP TABLE group_members;
ALTER TABLE group_members_new RENAME TO group_members;
CREATE INDEX group_members_user ON group_members (user_id);
