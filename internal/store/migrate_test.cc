/*
 * Builds databases at a chosen schema version, fills them with rows, and reopens them through
 * Store::Open, which runs the remaining migrations. The result is then compared with an expected
 * schema dump and with the seeded rows. Older stores live in an inner block, so they are closed
 * before the file is opened again. Other tests damage a file over a plain SQLite connection and
 * check that opening it fails with an exact error and leaves the file's version as it was. The
 * dump is built from SQLite's own catalogue, so it describes what the engine holds and not what
 * the migration texts say.
 */
#include <sqlite3.h>

#include <SQLiteCpp/Database.h>
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <sstream>

#include "internal/store/internal.h"
#include "internal/store/store.h"
#include "internal/store/testutil.h"

namespace tp::store {
namespace {

// Binary mode keeps the bytes exact for comparisons. A file that cannot be opened reads as an
// empty string and raises no error, so a caller that needs content must check for it.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Collapses runs of white space into one blank and trims the ends.
std::string squeeze(std::string_view s) {
  std::string out;
  for (char ch : s) {
    bool space = ch == ' ' || ch == '\n' || ch == '\t' || ch == '\r';
    if (space) {
      // A blank is added only after other text, which drops leading space and shortens runs: "\n a
      // \t b " becomes "a b " here, and the loop below removes the last blank.
      if (!out.empty() && out.back() != ' ') out.push_back(' ');
    } else {
      out.push_back(ch);
    }
  }
  while (!out.empty() && out.back() == ' ') out.pop_back();
  return out;
}

// The text inside the parenthesis that opens at s[open].
std::string parenthesised(std::string_view s, size_t open) {
  // Counts nesting so that inner pairs stay in the result: for "(a IN (1, 2))" with open at 0 the
  // depth goes 1, 2, 1, 0 and "a IN (1, 2)" is returned. If the parenthesis never closes, the rest
  // of the text is returned, including the opening one.
  int depth = 0;
  for (size_t i = open; i < s.size(); ++i) {
    if (s[i] == '(') depth++;
    if (s[i] == ')' && --depth == 0) return std::string(s.substr(open + 1, i - open - 1));
  }
  return std::string(s.substr(open));
}

// A failing query marks the test as failed but gives an empty list, so the caller's loops carry on
// without rows.
std::vector<Row> rowsOf(const querier& q, std::string_view sql, Args args = {}) {
  auto r = q.Query(sql, args);
  EXPECT_TRUE(r.ok()) << r.error().Text();
  return r.ok() ? *r : std::vector<Row>{};
}

// A dump of the schema in the form of testdata/schema.txt: tables with their columns (type, null,
// default, collation, keys, references), checks, indexes and triggers, sorted by name.
std::string dumpSchema(Store& s) {
  querier q = storeTestPeer::db(s);
  sqlite3* h = storeTestPeer::connOf(s)->db->getHandle();
  std::vector<std::string> tables, others, triggers;
  // Sorting by name makes the dump independent of the order in which migrations created things.
  // Objects that SQLite makes for itself, such as the indexes behind UNIQUE constraints, are left
  // out here; single-column ones show up as a column mark instead.
  for (const Row& obj : rowsOf(q,
                               "SELECT type, name, tbl_name, sql FROM sqlite_master "
                               "WHERE name NOT LIKE 'sqlite_%' AND sql IS NOT NULL ORDER BY name")) {
    std::string type, name, table, sql;
    obj.Scan(type, name, table, sql);
    // Line breaks and indentation of the migration texts must not count as schema differences, and
    // the searches below expect single blanks.
    sql = squeeze(sql);
    if (type == "index") {
      // The column list is the first parenthesis after " ON ". The condition of a partial index is
      // looked for from there on and copied without the 7 characters of " WHERE ".
      size_t on = sql.find(" ON ");
      size_t open = sql.find('(', on);
      std::string line = "index " + name + " on " + table + (sql.rfind("CREATE UNIQUE", 0) == 0 ? " unique" : "") +
                         " (" + parenthesised(sql, open) + ")";
      size_t where = sql.find(" WHERE ", open);
      if (where != std::string::npos) line += " where " + sql.substr(where + 7);
      others.push_back(line);
      continue;
    }
    if (type == "trigger") {
      triggers.push_back("trigger " + name + " on " + table + ": " + sql);
      continue;
    }
    std::string out = "table " + name + "\n";
    // Both maps are keyed by column name. Looking up a column without an entry later yields an
    // empty string, so it adds nothing to that column's line.
    std::map<std::string, std::string> refs, uniques;
    for (const Row& fk : rowsOf(q,
                                "SELECT \"from\", \"table\", \"to\", on_delete FROM "
                                "pragma_foreign_key_list(?)",
                                {name})) {
      std::string from, to_table, to, del;
      fk.Scan(from, to_table, to, del);
      refs[from] = " REFERENCES " + to_table + "(" + to + ") ON DELETE " + del;
    }
    // Origin 'u' selects indexes that come from a UNIQUE constraint, as opposed to CREATE INDEX or
    // a primary key. A constraint is shown on the column only when it covers exactly one.
    for (const Row& ix : rowsOf(q, "SELECT name FROM pragma_index_list(?) WHERE origin = 'u'", {name})) {
      std::string ixName;
      ix.Scan(ixName);
      auto cols = rowsOf(q, "SELECT name FROM pragma_index_info(?)", {ixName});
      if (cols.size() == 1) uniques[std::get<std::string>(cols[0].at(0))] = " UNIQUE";
    }
    auto cols = rowsOf(q, "SELECT name, type, \"notnull\", dflt_value, pk FROM pragma_table_xinfo(?)", {name});
    int pkCols = 0;
    // The pk value is 0 for a column outside the primary key and otherwise its position in the
    // key, counted from 1. The sum is therefore the number of key columns, which decides between a
    // mark on the column and a separate line.
    for (const Row& c : cols) pkCols += c.IsNull(4) ? 0 : (std::get<int64_t>(c.at(4)) > 0);
    // Sized by all columns so that each key position fits. Filling it by position keeps the key's
    // own order, which may differ from the order of the columns in the table.
    std::vector<std::string> pk(cols.size());
    for (const Row& c : cols) {
      std::string col, ctype;
      bool notNull = false;
      std::optional<std::string> dflt;
      int64_t pkPos = 0;
      c.Scan(col, ctype, notNull, dflt, pkPos);
      const char* dataType = nullptr;
      const char* coll = nullptr;
      int nn = 0, isPK = 0, autoinc = 0;
      sqlite3_table_column_metadata(h, "main", name.c_str(), col.c_str(), &dataType, &coll, &nn, &isPK, &autoinc);
      out += "  col " + col + " " + ctype + (notNull ? " NOT NULL" : "") + (dflt ? " DEFAULT " + *dflt : "") +
             (coll && std::string_view(coll) != "BINARY" ? " COLLATE " + std::string(coll) : "") +
             (pkPos > 0 && pkCols == 1 ? " PRIMARY KEY" : "") + uniques[col] + refs[col] + "\n";
      if (pkPos > 0) pk[pkPos - 1] = col;
    }
    if (pkCols > 1) {
      out += "  primary key (";
      for (int i = 0; i < pkCols; ++i) out += (i ? ", " : "") + pk[i];
      out += ")\n";
    }
    // Column checks and table checks both appear in the stored text, so they are found by
    // searching it. The offset 6 is the position of the parenthesis in "CHECK (", and the search
    // resumes one character further on to find the next one.
    for (size_t at = sql.find("CHECK ("); at != std::string::npos; at = sql.find("CHECK (", at + 1)) {
      out += "  check " + parenthesised(sql, at + 6) + "\n";
    }
    tables.push_back(out);
  }
  // Tables come first, then indexes, then triggers. Each group is already in name order from the
  // query, and the expected file must use the same arrangement.
  std::string dump;
  for (const auto& t : tables) dump += t;
  for (const auto& o : others) dump += o + "\n";
  for (const auto& t : triggers) dump += t + "\n";
  return dump;
}

// The schema dump of a store opened at the current version, less the one index that the start-up
// adds beside the numbered migrations (which must be there).
std::string migratedSchema(Store& s) {
  // The text includes the line break, so erasing it removes the whole line and leaves the
  // neighbours intact. It must match dumpSchema's index format exactly.
  const std::string added = "index package_items_package on package_items (package_id)\n";
  std::string dump = dumpSchema(s);
  size_t at = dump.find(added);
  EXPECT_NE(at, std::string::npos) << dump;
  if (at != std::string::npos) dump.erase(at, added.size());
  return dump;
}

int64_t intOf(const querier& q, std::string_view sql);
std::string textOf(const querier& q, std::string_view sql);

TEST(Migrate, NewDatabaseMatchesTheSchema) {
  TempStore s;
  querier q = storeTestPeer::db(*s);
  EXPECT_EQ(migratedSchema(*s), readFile(TP_STORE_TESTDATA "/schema.txt"));
  // The number is written out here and in other tests, so adding a migration means changing it
  // together with the expected schema file.
  EXPECT_EQ(std::get<int64_t>(q.QueryRow("SELECT version FROM schema_version")->at(0)), 22);
  EXPECT_EQ(SchemaVersion(), 22);
  // Without any accounts or groups both floors start at 0. The inner SELECT sorts the rows before
  // they are joined into one text.
  EXPECT_EQ(textOf(q, "SELECT group_concat(name || ':' || seq, ' ') FROM (SELECT * FROM id_floor ORDER BY name)"),
            "user_groups:0 users:0");
  std::string packages;
  q.QueryRow("SELECT sql FROM sqlite_master WHERE name = 'packages'")->Scan(packages);
  // The last two states are there only if migration 7's edit of the stored table text took effect;
  // migration 4 wrote the first five.
  EXPECT_NE(packages.find("CHECK (state IN ('editing', 'in_review', 'ready', 'published', "
                          "'discarded', 'publishing', 'publish_failed'))"),
            std::string::npos);
  std::string mode;
  q.QueryRow("PRAGMA journal_mode")->Scan(mode);
  EXPECT_EQ(mode, "wal");
  EXPECT_EQ(std::get<int64_t>(q.QueryRow("PRAGMA foreign_keys")->at(0)), 1);
  // Defensive mode is on again: the schema table cannot be edited.
  ASSERT_TRUE(q.ExecScript("PRAGMA writable_schema = ON").ok());
  EXPECT_TRUE(q.Exec("UPDATE sqlite_master SET sql = sql WHERE name = 'packages'").error());
  q.ExecScript("PRAGMA writable_schema = OFF");
  // Reopening a current database changes nothing.
  ASSERT_TRUE(s->Close().ok());
  // The file outlives the closed store, because the temporary directory belongs to s, which lives
  // until the test ends.
  auto again = Store::Open(s.dir.file("publish.db"));
  ASSERT_TRUE(again.ok()) << again.error().Text();
  EXPECT_EQ(migratedSchema(**again), readFile(TP_STORE_TESTDATA "/schema.txt"));
}

// Seeds a database standing at version v with rows in the tables that later migrations change.
void seed(const querier& q, int v) {
  // A failed ASSERT leaves just this lambda, so seeding goes on with the next script. The message
  // names the version and the SQL.
  auto exec = [&](std::string_view sql) {
    Err e = q.ExecScript(sql);
    ASSERT_TRUE(e.ok()) << v << ": " << e.Text() << " in " << sql;
  };
  // At version 0 no migration has run, so the tables to fill do not exist yet.
  if (v < 1) return;
  // The numbers are chosen for the id floors: the highest group in use is 30, but the settings
  // name group 40, so a floor of 40 shows that the mappings were read. The highest account id is
  // 3.
  exec(
      "INSERT INTO users (id, username, email, role, created_at, updated_at) VALUES "
      "(1, 'admin', 'Admin@example.org', 'admin', 10, 11), (2, 'bob', '', 'user', 12, 13), "
      "(3, 'carol', '', 'user', 14, 15);"
      "INSERT INTO user_groups (id, name, created_at, updated_at) VALUES (30, 'editors', 1, 1), "
      "(5, 'others', 1, 1);"
      "INSERT INTO group_members (group_id, user_id, origin, created_at) VALUES "
      "(30, 1, 'manual', 1), (30, 2, 'idp', 2);"
      "INSERT INTO sessions (token_hash, user_id, created_at, expires_at) VALUES ('h1', 2, 1, 99);"
      "INSERT INTO settings (key, value) VALUES "
      "('sso', '{\"mappings\":[{\"group_id\":12},{\"group_id\":40}]}');"
      "INSERT INTO audit_log (at, action, details) VALUES (5, 'user.create', '{\"a\":1}')");
  if (v >= 3) exec("UPDATE sessions SET impersonating_user_id = 1, impersonating_since = 7");
  if (v >= 4) {
    exec(
        "INSERT INTO workspaces (id, name, created_at, updated_at) VALUES (1, 'ws', 1, 1);"
        "INSERT INTO workspace_mounts (workspace_id, kind, ref, label) VALUES (1, 'page', 7, 'Home');"
        "INSERT INTO workspace_team (workspace_id, role, user_id) VALUES (1, 'owner', 1);"
        "INSERT INTO packages (id, workspace_id, title, state, created_at, updated_at) "
        "VALUES (1, 1, 'p', 'ready', 1, 2);"
        "INSERT INTO package_items (id, package_id, kind, cms_id, op, area, created_at, updated_at) "
        "VALUES (1, 1, 'page', 7, 'update', 'pages', 1, 2)");
  }
  // Account 2 is disabled and marked scim, account 3 is disabled without that mark. Migration 16
  // has to tell the two apart when it fills disabled_by.
  if (v >= 14) {
    exec(
        "UPDATE users SET disabled_at = 100, scim = 1 WHERE id = 2;"
        "UPDATE users SET disabled_at = 50 WHERE id = 3;"
        "UPDATE user_groups SET scim = 1 WHERE id = 30");
  }
}

int64_t intOf(const querier& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().Text();
  // The start value -1 stays when the query fails, which keeps a failure distinct from a real 0. A
  // NULL column also reads as 0.
  int64_t n = -1;
  if (row.ok()) row->Scan(n);
  return n;
}

// A NULL reads as an empty text, and so does a failed query, which is reported by the expectation
// above the read.
std::string textOf(const querier& q, std::string_view sql) {
  auto row = q.QueryRow(sql);
  EXPECT_TRUE(row.ok()) << sql << ": " << row.error().Text();
  std::string s;
  if (row.ok()) row->Scan(s);
  return s;
}

TEST(Migrate, EveryOlderVersionUpgradesKeepingRows) {
  const std::string want = readFile(TP_STORE_TESTDATA "/schema.txt");
  for (int v = 0; v < SchemaVersion(); ++v) {
    SCOPED_TRACE("from version " + std::to_string(v));
    TempDir dir;
    {
      // Stops the migrations at version v. The store is destroyed at the end of the block, before
      // the same file is opened again below.
      auto old = storeTestPeer::openAt(dir.file("publish.db"), v);
      ASSERT_TRUE(old.ok()) << old.error().Text();
      querier q = storeTestPeer::db(**old);
      EXPECT_EQ(intOf(q, "SELECT version FROM schema_version"), v);
      seed(q, v);
    }
    auto s = Store::Open(dir.file("publish.db"));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    querier q = storeTestPeer::db(**s);
    EXPECT_EQ(intOf(q, "SELECT version FROM schema_version"), 22);
    EXPECT_EQ(migratedSchema(**s), want);
    // seed wrote nothing at version 0, so there are no old rows to check.
    if (v == 0) continue;

    EXPECT_EQ(textOf(q,
                     "SELECT group_concat(username || ':' || email || ':' || role || ':' || "
                     "created_at || ':' || locale_hint, ' ') FROM users ORDER BY id"),
              "admin:Admin@example.org:admin:10: bob::user:12: carol::user:14:");
    // Each word is group, user and origin run together: "302idp" is group 30, user 2, origin idp.
    EXPECT_EQ(textOf(q,
                     "SELECT group_concat(group_id || user_id || origin, ' ') FROM "
                     "(SELECT * FROM group_members ORDER BY origin)"),
              "302idp 301manual");
    // Account 1 is already in group 30 with origin manual. The insert works only if the upgraded
    // table accepts the origin scim and allows one membership per origin.
    EXPECT_TRUE(q.Exec("INSERT INTO group_members (group_id, user_id, origin, created_at) "
                       "VALUES (30, 1, 'scim', 3)")
                    .ok());
    EXPECT_EQ(intOf(q, "SELECT IFNULL(impersonating_user_id, 0) FROM sessions"), v >= 3 ? 1 : 0);
    // Concatenating with NULL gives NULL, which textOf reads as an empty text. The "0" therefore
    // also proves that neither column is NULL in a row written before the upgrade.
    EXPECT_EQ(textOf(q, "SELECT sso_issuer || passkey FROM sessions"), "0");
    EXPECT_EQ(textOf(q, "SELECT details FROM audit_log"), "{\"a\":1}");

    // Migration 16 derives disabled_by from the rows it finds, once.
    EXPECT_EQ(textOf(q, "SELECT group_concat(disabled_by, ',') FROM (SELECT * FROM users ORDER BY id)"),
              v >= 14 && v < 16 ? ",scim,admin" : ",,");
    // Same window as for disabled_by: seed sets the scim mark from version 14 on, and migration 16
    // must still be ahead to read it. From version 15 the result is 1, from version 16 it is 0,
    // because the seed does not set the new column itself.
    EXPECT_EQ(intOf(q, "SELECT scim_allowed FROM user_groups WHERE id = 30"), v >= 14 && v < 16 ? 1 : 0);
    // The id floors come from the rows present at migrations 18 (groups and single-sign-on
    // mappings) and 20 (accounts); rows written after them do not raise them.
    EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'user_groups'"), v < 18 ? 40 : 0);
    // Accounts 1 to 3 present before migration 20 give 3. From version 20 on, the migration ran on
    // an empty table before the seed, so the floor stays 0.
    EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'users'"), v < 20 ? 3 : 0);

    // Below version 4 the seed has no package. One is added here because the state updates further
    // down would succeed on zero rows without testing the constraint.
    if (v < 4) {
      ASSERT_TRUE(q.ExecScript("INSERT INTO workspaces (id, name, created_at, updated_at) "
                               "VALUES (1, 'ws', 1, 1);"
                               "INSERT INTO packages (id, workspace_id, title, state, created_at, "
                               "updated_at) VALUES (1, 1, 'p', 'ready', 1, 2)")
                      .ok());
    } else {
      // State "ready", title "p", an attempt count of 0 and two empty texts. Any NULL among the
      // columns would make the whole text empty.
      EXPECT_EQ(textOf(q,
                       "SELECT state || title || publish_key || publish_attempt || scheduled_by "
                       "FROM packages"),
                "readyp0");
      EXPECT_EQ(textOf(q,
                       "SELECT kind || cms_id || rev || layout_id || live_notice "
                       "FROM package_items"),
                "page710");
      EXPECT_EQ(textOf(q, "SELECT kind || ref || label FROM workspace_mounts"), "page7Home");
      EXPECT_EQ(intOf(q, "SELECT COUNT(*) FROM workspace_team"), 1);
    }
    for (const char* state : {"publishing", "publish_failed", "ready"}) {
      EXPECT_TRUE(q.Exec("UPDATE packages SET state = ? WHERE id = 1", {state}).ok()) << state;
    }
    // The widened constraint must still reject unknown states, so this guards against an upgrade
    // that simply lost the check.
    EXPECT_TRUE(q.Exec("UPDATE packages SET state = 'bogus' WHERE id = 1").error());
    EXPECT_TRUE(q.Exec("INSERT INTO workspace_mounts (workspace_id, kind, ref) VALUES (1, 'folder', 3)").ok());
  }
}

TEST(Migrate, GroupIDFloorReadsTheSingleSignOnMappings) {
  // Groups 30 and 7 exist in every case, so 30 is the floor whenever the mappings give nothing
  // higher. One entry of the wrong type discards the whole document: 12 beside true yields 30. A
  // null entry is merely skipped, so 35 still counts, and keys match without regard to case, which
  // gives 45.
  struct Case {
    const char* sso;  // nullptr: no setting
    int64_t floor;
  } const kCases[] = {
      {nullptr, 30},
      {"", 30},
      {R"({"mappings":[{"group_id":12},{"group_id":40}]})", 40},
      {"not json", 30},
      {R"({"mappings":[{"group_id":50}]} x)", 30},
      {R"({"mappings":[{"group_id":"50"}]})", 30},
      {R"({"mappings":[{"group_id":50.0}]})", 30},
      {R"({"mappings":[{"group_id":12},{"group_id":true}]})", 30},
      {R"({"mappings":{"group_id":50}})", 30},
      {R"([{"group_id":50}])", 30},
      {R"({"Mappings":[{"GROUP_ID":45}],"other":[1]})", 45},
      {R"({"mappings":null,"issuer":"x"})", 30},
      {R"({"mappings":[null,{"group_id":35,"name":"x"}]})", 35},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.sso ? c.sso : "(none)");
    TempDir dir;
    {
      // Version 17 is the last one before the step under test, so reopening the file runs
      // migration 18 on these rows.
      auto old = storeTestPeer::openAt(dir.file("publish.db"), 17);
      ASSERT_TRUE(old.ok());
      querier q = storeTestPeer::db(**old);
      ASSERT_TRUE(q.ExecScript("INSERT INTO user_groups (id, name, created_at, updated_at) VALUES "
                               "(30, 'a', 1, 1), (7, 'b', 1, 1)")
                      .ok());
      // A null pointer leaves the setting's row out altogether, which takes the errNoRows branch
      // of the migration.
      if (c.sso) {
        ASSERT_TRUE((*old)->SetSetting("sso", c.sso).ok());
      }
    }
    auto s = Store::Open(dir.file("publish.db"));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    querier q = storeTestPeer::db(**s);
    EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'user_groups'"), c.floor);
  }
}

TEST(Migrate, GroupDeletionRaisesTheFloor) {
  TempStore s;
  querier q = storeTestPeer::db(*s);
  // The next free id is one above the larger of the highest id in use and the floor. With groups 3
  // and 9 that is 10, and it is still 10 after 9 is deleted, because the floor has become 9 while
  // the highest id in use is 3.
  const char* kNext =
      "SELECT MAX((SELECT IFNULL(MAX(id), 0) FROM user_groups), seq) + 1 FROM id_floor WHERE name = 'user_groups'";
  ASSERT_TRUE(q.ExecScript("INSERT INTO user_groups (id, name, created_at, updated_at) VALUES "
                           "(3, 'a', 1, 1), (9, 'b', 1, 1)")
                  .ok());
  EXPECT_EQ(intOf(q, kNext), 10);
  // The deletion is plain SQL, without any store method, so the schema itself has to raise the
  // floor.
  ASSERT_TRUE(q.ExecScript("DELETE FROM user_groups WHERE id = 9").ok());
  EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'user_groups'"), 9);
  EXPECT_EQ(intOf(q, kNext), 10);
  ASSERT_TRUE(q.ExecScript("DELETE FROM user_groups WHERE id = 3").ok());
  EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'user_groups'"), 9);  // never lowered
}

// A store made before account ids had a floor starts it above every id that a record still names:
// an account deleted back then may have acted, written, approved or been named as an author.
TEST(Migrate, UserIDFloorReadsWhatNamesAnAccount) {
  // Each source names its own number, so a wrong floor shows which one was missed or misread.
  // Accounts 1 to 3 give the base of 3. In the audit case 42 counts, while the text "9x" and the
  // group id 99 do not; in the workspace chain the group id 90 is passed over and 49 counts.
  struct Case {
    const char* what;
    const char* sql;  // run at version 19 beside accounts 1 to 3
    int64_t floor;
  } const kCases[] = {
      {"accounts only", "", 3},
      {"audit actor", "INSERT INTO audit_log (at, user_id, action) VALUES (1, 41, 'x')", 41},
      {"audit object",
       "INSERT INTO audit_log (at, action, object_type, object_id) VALUES (1, 'user.deleted', 'user', '42'), "
       "(1, 'x', 'user', ''), (1, 'x', 'user', '9x'), (1, 'x', 'group', '99')",
       42},
      {"package event", "INSERT INTO package_events (package_id, at, user_id, type) VALUES (1, 1, 43, 'x')", 43},
      {"comment", "INSERT INTO package_comments (package_id, user_id, body, at) VALUES (1, 44, 'b', 1)", 44},
      {"publisher", "UPDATE packages SET published_by_id = 45, scheduled_by_id = 2", 45},
      {"package author", "UPDATE packages SET authors = '[2, 46]'", 46},
      {"item author", "UPDATE package_items SET authors = '[47, 1]'", 47},
      {"package chain", R"(UPDATE packages SET chain = '{"stages":[{"reviewers":[{"user_id":48}]}]}')", 48},
      {"workspace chain",
       R"(UPDATE workspaces SET chain = '{"stages":[{"escalate_to":[{"group_id":90},{"user_id":49}]}]}')", 49},
      {"texts that do not decode",
       "UPDATE packages SET authors = '[50,', chain = 'x'; UPDATE package_items SET authors = '{\"a\":\"51\"}'", 3},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    TempDir dir;
    {
      auto old = storeTestPeer::openAt(dir.file("publish.db"), 19);
      ASSERT_TRUE(old.ok());
      querier q = storeTestPeer::db(**old);
      // Supplies workspace 1, package 1 and its item, the rows that the cases refer to or update.
      seed(q, 19);
      ASSERT_TRUE(q.ExecScript(c.sql).ok()) << c.sql;
    }
    auto s = Store::Open(dir.file("publish.db"));
    ASSERT_TRUE(s.ok()) << s.error().Text();
    querier q = storeTestPeer::db(**s);
    EXPECT_EQ(intOf(q, "SELECT seq FROM id_floor WHERE name = 'users'"), c.floor);
  }
}

// Outsiders' protocol entries stored with no name (a view) or the bare name of their comment get
// their author text from the row's own label; entries that already have it, and other entries,
// stay as they are, whatever the name looks like.
TEST(Migrate, OutsiderEntriesGetTheirAuthorText) {
  // Whether a name is finished is judged against the comment, not by its prefix. Stored "extern:
  // Eve" stays when the commenter is "Eve", but becomes "extern: extern: Eve" when the commenter
  // really chose the name "extern: Eve".
  struct Case {
    const char* type;
    const char* stored;
    const char* label;
    const char* commenter;  // the name on the entry's comment
    const char* want;
  } const kCases[] = {
      {"link_viewed", "", "Agency", "", "extern (Agency)"},
      {"link_viewed", "", "", "", "extern"},
      {"link_viewed", "extern (Agency)", "Agency", "", "extern (Agency)"},
      {"commented_external", "Gast", "Agency", "Gast", "extern: Gast (Agency)"},
      {"commented_external", "Eve", "", "Eve", "extern: Eve"},
      {"commented_external", "extern: Eve", "", "extern: Eve", "extern: extern: Eve"},
      {"commented_external", "extern: Eve (Agency)", "Agency", "Eve", "extern: Eve (Agency)"},
      {"commented_external", "extern: Eve", "", "Eve", "extern: Eve"},
      {"commented", "Eve", "", "Eve", "Eve"},
  };
  TempDir dir;
  {
    auto old = storeTestPeer::openAt(dir.file("publish.db"), 20);
    ASSERT_TRUE(old.ok()) << old.error().Text();
    querier q = storeTestPeer::db(**old);
    seed(q, 20);
    int64_t id = 0;
    for (const Case& c : kCases) {
      // The comment and the event of a case share this id, and the details name it, so the
      // migration can find the commenter's name for the entry.
      ++id;
      ASSERT_TRUE(q.Exec("INSERT INTO package_comments (id, package_id, username, body, at) VALUES (?, 1, ?, 'b', 1)",
                         {id, c.commenter})
                      .ok());
      const std::string details = R"({"comment":)" + std::to_string(id) + R"(,"link":3,"label":")" + c.label + R"("})";
      ASSERT_TRUE(q.Exec("INSERT INTO package_events (id, package_id, at, username, type, details) "
                         "VALUES (?, 1, 1, ?, ?, ?)",
                         {id, c.stored, c.type, details})
                      .ok());
    }
  }
  auto s = Store::Open(dir.file("publish.db"));
  ASSERT_TRUE(s.ok()) << s.error().Text();
  auto events = (*s)->ListEvents(1);
  ASSERT_TRUE(events.ok());
  // Stops here on a wrong count, since the loop indexes kCases by event. It also relies on
  // ListEvents returning these entries, all at time 1, in the order they were inserted.
  ASSERT_EQ(events->size(), std::size(kCases));
  for (size_t i = 0; i < events->size(); ++i) EXPECT_EQ((*events)[i].Username, kCases[i].want) << kCases[i].stored;
}

TEST(Migrate, PackageItemsTellNewObjectsApart) {
  TempStore s;
  querier q = storeTestPeer::db(*s);
  ASSERT_TRUE(q.ExecScript("INSERT INTO workspaces (id, name, created_at, updated_at) "
                           "VALUES (1, 'ws', 1, 1);"
                           "INSERT INTO packages (id, workspace_id, title, created_at, updated_at) "
                           "VALUES (1, 1, 'p', 1, 1)")
                  .ok());
  const char* kItem =
      "INSERT INTO package_items (package_id, kind, cms_id, temp_key, op, area, created_at, "
      "updated_at) VALUES (1, 'item', ?, ?, 'create', 'a', 1, 1)";
  // New objects share cms_id 0 and are told apart by temp_key, so "t1" and "t2" can coexist in one
  // package. With a real id such as 7 the second insert of the same object must hit the UNIQUE
  // constraint.
  EXPECT_TRUE(q.Exec(kItem, {0, "t1"}).ok());
  EXPECT_TRUE(q.Exec(kItem, {0, "t2"}).ok());
  EXPECT_TRUE(q.Exec(kItem, {7, ""}).ok());
  EXPECT_TRUE(isUnique(q.Exec(kItem, {7, ""}).error()));
}

TEST(Migrate, NewerDatabaseIsRefusedAndLeftUnchanged) {
  TempDir dir;
  std::string path = dir.file("publish.db");
  {
    auto s = Store::Open(path);
    ASSERT_TRUE(s.ok());
  }
  {
    SQLite::Database raw(path, SQLite::OPEN_READWRITE);
    raw.exec("UPDATE schema_version SET version = " + std::to_string(SchemaVersion() + 1));
    // Leaves WAL mode, which is recorded in the file header. If the runner set WAL before checking
    // the version, the byte comparison below would notice the changed header.
    raw.exec("PRAGMA journal_mode = DELETE");
  }
  // Read after the raw connection has closed. The check for content matters because two unreadable
  // files would compare as equal.
  std::string before = readFile(path);
  ASSERT_FALSE(before.empty());
  auto s = Store::Open(path);
  ASSERT_FALSE(s.ok());
  EXPECT_EQ(s.error().Text(), "migrate: database schema 23 is newer than this program (22) – use a newer version");
  EXPECT_EQ(readFile(path), before);
}

TEST(Migrate, FailingStepRollsBackAndKeepsEarlierSteps) {
  // The first case creates a table that migration 5 also creates, so its script fails. The second
  // changes the state list so that migration 7's script runs but its post-step finds no text to
  // replace. In both, a column that the failed step would have added must be absent afterwards.
  struct Case {
    const char* name;
    int at;                       // version the database is built to
    const char* sabotage;         // run on a plain connection
    const char* want;             // error text of Open
    int stays;                    // version afterwards
    const char* absentColumnSQL;  // a statement that fails when the failed step left nothing
  } const kCases[] = {
      {"migration text", 4, "CREATE TABLE preview_links (x INTEGER)",
       "migrate: migration 5: table preview_links already exists", 4, "SELECT rev FROM package_items"},
      {"post-step", 6,
       "PRAGMA writable_schema = ON;"
       "UPDATE sqlite_master SET sql = replace(sql, '''discarded''))', '''discarded'', ''x''))') "
       "WHERE name = 'packages';",
       "migrate: migration 7: packages: state constraint not found", 6, "SELECT publish_key FROM packages"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    std::string path = dir.file("publish.db");
    {
      auto s = storeTestPeer::openAt(path, c.at);
      ASSERT_TRUE(s.ok());
    }
    {
      SQLite::Database raw(path, SQLite::OPEN_READWRITE);
      raw.exec(c.sabotage);
    }
    auto s = Store::Open(path);
    ASSERT_FALSE(s.ok());
    EXPECT_EQ(s.error().Text(), c.want);
    // Opened read-only, so the inspection itself cannot migrate or change the file.
    SQLite::Database raw(path, SQLite::OPEN_READONLY);
    EXPECT_EQ(raw.execAndGet("SELECT version FROM schema_version").getInt(), c.stays);
    // Naming a column that does not exist makes SQLite reject the statement, which shows that the
    // failed step was rolled back as a whole and not just its version number.
    EXPECT_THROW(raw.exec(c.absentColumnSQL), SQLite::Exception);
  }
}

}  // namespace
}  // namespace tp::store
