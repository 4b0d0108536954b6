ALTER TABLE users ADD COLUMN disabled_by TEXT NOT NULL DEFAULT '';
UPDATE users SET disabled_by = CASE WHEN scim = 1 THEN 'scim' ELSE 'admin' END WHERE disabled_at <> 0;

ALTER TABLE user_groups ADD COLUMN scim_allowed INTEGER NOT NULL DEFAULT 0;
UPDATE user_groups SET scim_allowed = 1 WHERE scim > 0;
