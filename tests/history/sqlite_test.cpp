/*
 * Checks the SQLite wrapper on a real database file: bound values come back unchanged, a failed
 * call returns SQLite's message, and a transaction that leaves its scope without a commit leaves
 * no rows. Each test builds its own table in a new t.sqlite in the scratch folder.
 */
#include <gtest/gtest.h>

#include "history/sqlite.h"
#include "support/scratch.h"

namespace {

class Sqlite : public scratch::ScratchTest {
 protected:
  history::Database open() {
    auto db = history::Database::open(data_ / "t.sqlite");
    EXPECT_TRUE(db) << db.error();
    return std::move(*db);
  }
};

TEST_F(Sqlite, numbered_parameters_bind_by_number_and_null_reads_as_nullopt) {
  auto db = open();
  ASSERT_TRUE(db.exec("create table t (a integer, b real, c text)"));
  // The placeholders appear as ?3, ?2, ?1, so binding by order of appearance would put the integer
  // into c instead of a.
  auto ins = db.prepare("insert into t (c, b, a) values (?3, ?2, ?1)");
  ASSERT_TRUE(ins);
  // This value needs more than 32 bits, so a narrowing bind or read would change it.
  ASSERT_TRUE(ins->bind(1, std::int64_t{1} << 62));
  ASSERT_TRUE(ins->bind(2, 0.25));
  // The text has a NUL in its middle and survives only if its length travels with it both ways.
  ASSERT_TRUE(ins->bind(3, std::string_view("a\0b", 3)));
  ASSERT_TRUE(ins->step());
  ASSERT_TRUE(db.exec("insert into t values (null, null, null)"));

  auto sel = db.prepare("select a, b, c from t order by rowid");
  ASSERT_TRUE(sel);
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->int64(0), std::int64_t{1} << 62);
  EXPECT_EQ(sel->real(1), 0.25);
  EXPECT_EQ(sel->text(2), std::string("a\0b", 3));
  ASSERT_TRUE(*sel->step());
  EXPECT_EQ(sel->int64(0), std::nullopt);
  EXPECT_EQ(sel->real(1), std::nullopt);
  EXPECT_EQ(sel->text(2), std::nullopt);
  EXPECT_FALSE(*sel->step());
}

TEST_F(Sqlite, errors_carry_sqlites_own_text) {
  auto db = open();
  auto bad = db.prepare("select * from missing");
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error(), "no such table: missing");
  ASSERT_TRUE(db.exec("create table t (a integer primary key)"));
  ASSERT_TRUE(db.exec("insert into t values (1)"));
  auto dup = db.exec("insert into t values (1)");
  ASSERT_FALSE(dup);
  EXPECT_NE(dup.error().find("UNIQUE constraint failed"), std::string::npos) << dup.error();
}

TEST_F(Sqlite, transaction_rolls_back_unless_committed) {
  auto db = open();
  ASSERT_TRUE(db.exec("create table t (a integer)"));
  {
    auto tx = history::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("insert into t values (1)"));
  }
  {
    auto tx = history::Transaction::begin(db);
    ASSERT_TRUE(tx);
    ASSERT_TRUE(db.exec("insert into t values (2)"));
    ASSERT_TRUE(tx->commit());
  }
  // If the first block's insert had survived, this would read "1,2".
  auto sel = db.prepare("select group_concat(a) from t");
  ASSERT_TRUE(sel && *sel->step());
  EXPECT_EQ(sel->text(0), "2");
}

}  // namespace
