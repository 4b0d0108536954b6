ALTER TABLE sessions ADD COLUMN sso_issuer TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_subject TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_sid TEXT NOT NULL DEFAULT '';
ALTER TABLE sessions ADD COLUMN sso_id_token TEXT NOT NULL DEFAULT '';
CREATE INDEX sessions_sso ON sessions (sso_issuer, sso_subject) WHERE sso_issuer <> '';
