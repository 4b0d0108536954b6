CREATE TABLE sso_logout_tokens (
  issuer TEXT NOT NULL,
  jti TEXT NOT NULL,
  until INTEGER NOT NULL,
  PRIMARY KEY (issuer, jti)
);
CREATE INDEX sso_logout_tokens_until ON sso_logout_tokens (until);
