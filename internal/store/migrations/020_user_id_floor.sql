CREATE TRIGGER users_id_floor AFTER DELETE ON users FOR EACH ROW
BEGIN
  INSERT INTO id_floor (name, seq) VALUES ('users', OLD.id)
    ON CONFLICT(name) DO UPDATE SET seq = MAX(seq, excluded.seq);
END;

-- The floor starts at the highest account id in use or still named by a stored record.
INSERT INTO id_floor (name, seq) SELECT 'users', MAX(
  (SELECT IFNULL(MAX(id), 0) FROM users),
  (SELECT IFNULL(MAX(user_id), 0) FROM audit_log),
  (SELECT IFNULL(MAX(CAST(object_id AS INTEGER)), 0) FROM audit_log
    WHERE object_type = 'user' AND object_id <> '' AND object_id NOT GLOB '*[^0-9]*'),
  (SELECT IFNULL(MAX(user_id), 0) FROM package_events),
  (SELECT IFNULL(MAX(user_id), 0) FROM package_comments),
  (SELECT IFNULL(MAX(user_id), 0) FROM package_approvals),
  (SELECT IFNULL(MAX(MAX(publish_by_id, published_by_id, scheduled_by_id)), 0) FROM packages),
  (SELECT IFNULL(MAX(a.value), 0) FROM packages p,
    json_each(CASE WHEN json_valid(p.authors) THEN p.authors ELSE '[]' END) a WHERE a.type = 'integer'),
  (SELECT IFNULL(MAX(a.value), 0) FROM package_items i,
    json_each(CASE WHEN json_valid(i.authors) THEN i.authors ELSE '[]' END) a WHERE a.type = 'integer'),
  (SELECT IFNULL(MAX(t.value), 0) FROM packages p,
    json_tree(CASE WHEN json_valid(p.chain) THEN p.chain ELSE '{}' END) t
    WHERE lower(t.key) = 'user_id' AND t.type = 'integer'),
  (SELECT IFNULL(MAX(t.value), 0) FROM workspaces w,
    json_tree(CASE WHEN json_valid(w.chain) THEN w.chain ELSE '{}' END) t
    WHERE lower(t.key) = 'user_id' AND t.type = 'integer'));
