-- The protocol entries of outsiders name them by a text of their own: "extern" for a view of a
-- preview link, "extern: " and the commenter's name for a comment, each followed by " (", the
-- link's label and ")" when the label is not empty. Entries written with no name (a view) or the
-- bare name (a comment, the same as its comment's) get that text, the label taken from their
-- details.
UPDATE package_events
SET username = CASE type WHEN 'link_viewed' THEN 'extern' ELSE 'extern: ' || username END ||
  CASE WHEN json_valid(details) AND json_type(details, '$.label') = 'text' AND json_extract(details, '$.label') <> ''
    THEN ' (' || json_extract(details, '$.label') || ')' ELSE '' END
WHERE (type = 'link_viewed' AND username = '')
  OR (type = 'commented_external' AND json_valid(details) AND username = (
    SELECT c.username FROM package_comments c
    WHERE c.id = json_extract(details, '$.comment') AND c.package_id = package_events.package_id));
