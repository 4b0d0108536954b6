-- Sessions that ended before their time, kept until they would have expired: the holder of such a
-- session's cookie may learn why it ended (the account deleted or disabled), nobody else.
CREATE TABLE ended_sessions (
  token_hash TEXT PRIMARY KEY,
  user_id INTEGER NOT NULL,
  expires_at INTEGER NOT NULL
);
CREATE INDEX ended_sessions_expires ON ended_sessions (expires_at);

-- Every way a session row goes (sign-out, an account deleted or disabled, a purge) leaves its
-- trace; the purge of sessions removes the traces whose time has passed.
CREATE TRIGGER sessions_ended AFTER DELETE ON sessions FOR EACH ROW
BEGIN
  INSERT OR REPLACE INTO ended_sessions (token_hash, user_id, expires_at)
    VALUES (OLD.token_hash, OLD.user_id, OLD.expires_at);
END;
