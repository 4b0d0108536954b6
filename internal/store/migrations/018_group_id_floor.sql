CREATE TABLE id_floor (
  name TEXT PRIMARY KEY,
  seq INTEGER NOT NULL
);

CREATE TRIGGER user_groups_id_floor AFTER DELETE ON user_groups FOR EACH ROW
BEGIN
  INSERT INTO id_floor (name, seq) VALUES ('user_groups', OLD.id)
    ON CONFLICT(name) DO UPDATE SET seq = MAX(seq, excluded.seq);
END;
