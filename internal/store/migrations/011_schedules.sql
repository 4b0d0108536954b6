ALTER TABLE packages ADD COLUMN scheduled_by_id INTEGER NOT NULL DEFAULT 0;
ALTER TABLE packages ADD COLUMN scheduled_by TEXT NOT NULL DEFAULT '';
CREATE INDEX packages_scheduled ON packages (scheduled_at) WHERE scheduled_at IS NOT NULL;
