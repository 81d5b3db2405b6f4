// The delivery store's transaction edges that the Python API cannot reach:
// a COMMIT that fails, and a read snapshot released between operations.
#include <gtest/gtest.h>
#include <sqlite3.h>

#include <filesystem>

#include "core/aws/env_hydrator.hpp"
#include "core/planning/engagement_store.hpp"

namespace pl = vt::planning;

TEST(EngagementStore, FailedCommitIsRolledBack) {
  pl::EngagementStore s(std::nullopt);
  s.execute("PRAGMA foreign_keys=ON");
  s.execute("CREATE TABLE parent (id INTEGER PRIMARY KEY)");
  // Deferring the constraint moves the check to COMMIT. With an immediate one the INSERT itself
  // would fail, and the failing COMMIT would not be reached.
  s.execute("CREATE TABLE child (pid INTEGER REFERENCES parent(id) DEFERRABLE INITIALLY DEFERRED)");
  try {
    // No parent row 5 exists, so the transaction can only fail at its end. The second, valid
    // INSERT is the witness: its '{}' record must vanish too.
    s.execute_in_write({"INSERT INTO child VALUES (5)", "INSERT INTO delivery_decisions (org_id, project_id, record, "
                                                        "created_at) VALUES ('o', 'p', '{}', 1.0)"});
    FAIL() << "COMMIT should fail on the deferred foreign key";
  } catch (const pl::SqliteError& e) {
    // This is the extended result code, which is more specific than plain SQLITE_CONSTRAINT.
    EXPECT_EQ(e.code(), SQLITE_CONSTRAINT_FOREIGNKEY);
    EXPECT_EQ(e.message(), "FOREIGN KEY constraint failed");
  }
  // Out of the transaction: the next write begins, and nothing of the failed one stayed.
  s.append_intake(pl::IntakeLog::Decisions, "o", "p", {"{\"a\": 1}"}, 2.0);
  // A surviving '{}' record would appear here as a second element, since it was written for the
  // same org and project.
  EXPECT_EQ(s.list_intake(pl::IntakeLog::Decisions, "o", "p"), std::vector<std::string>{"{\"a\": 1}"});
}

TEST(EngagementStore, ReadsSeeOtherConnectionsCommits) {
  // The process id keeps simultaneous runs apart, and the removal clears what an earlier run with
  // the same id may have left.
  const auto dir = std::filesystem::temp_directory_path() / ("vt-store-test-" + std::to_string(::getpid()));
  std::filesystem::remove_all(dir);
  const std::string path = (dir / "d.db").string();
  pl::EngagementStore a(path);
  pl::EngagementStore b(path);
  a.put_project("o", "p", "{\"v\": 1}", 1.0);
  a.put_project("o", "q", "{\"v\": 1}", 1.0);
  // A read that stopped at its first row must not pin the old snapshot.
  EXPECT_EQ(a.get_project("o", "p"), std::optional<std::string>("{\"v\": 1}"));
  b.put_project("o", "p", "{\"v\": 2}", 2.0);
  // Connection a must now see what b committed; a snapshot still held from the first read would
  // give v 1 again.
  EXPECT_EQ(a.get_project("o", "p"), std::optional<std::string>("{\"v\": 2}"));
  EXPECT_EQ(a.list_projects("o").size(), 2u);
  a.close();
  b.close();
  std::filesystem::remove_all(dir);
}

TEST(EnvHydrator, PythonTextOfTomlValues) {
  const auto table = vt::config::parse_toml(
      "a = 1979-05-27T07:32:00-07:00\nb = [1979-05-27, 07:32:05.000123]\nc = [{x = 1e-05}, {y = inf}]\n"
      "d = 1979-05-27T07:32:00+01:30\n",
      "t.toml");
  const auto flat = vt::aws_env::flatten(table);
  ASSERT_EQ(flat.size(), 4u);
  EXPECT_EQ(flat[0].second, "1979-05-27 07:32:00-07:00");
  // Inside a list the elements take Python's repr form, while the top-level datetime above takes
  // its str form. The fraction .000123 becomes 123 microseconds.
  EXPECT_EQ(flat[1].second, "[datetime.date(1979, 5, 27), datetime.time(7, 32, 5, 123)]");
  EXPECT_EQ(flat[2].second, "[{'x': 1e-05}, {'y': inf}]");
  EXPECT_EQ(flat[3].first, "D");
  // Python keeps the seconds of a timedelta non-negative: -07:00 is -25200 seconds, so it is
  // written as minus one day plus 86400 - 25200 = 61200. Zero seconds of the time itself are left
  // out.
  EXPECT_EQ(vt::aws_env::repr_of(table[0].second),
            "datetime.datetime(1979, 5, 27, 7, 32, tzinfo=datetime.timezone(datetime.timedelta(days=-1, "
            "seconds=61200)))");
  // A positive offset needs no day part: 1 h 30 min is 5400 seconds.
  EXPECT_EQ(vt::aws_env::repr_of(table[3].second),
            "datetime.datetime(1979, 5, 27, 7, 32, tzinfo=datetime.timezone(datetime.timedelta(seconds=5400)))");
}
