#include "pylon/store/database.hpp"

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

class DatabaseTest : public testing::StoreTest {};

TEST_F(DatabaseTest, ConnectionSettings) {
  struct Case {
    const char* pragma;
    std::string want;
  } cases[] = {
      {"PRAGMA journal_mode", "wal"},  {"PRAGMA synchronous", "2"},
      {"PRAGMA cache_size", "1000"},   {"PRAGMA foreign_keys", "0"},
      {"PRAGMA busy_timeout", "5000"}, {"PRAGMA wal_autocheckpoint", "0"},
  };
  // Every connection of the pool has them, not just the first.
  auto a = db_->Acquire();
  auto b = db_->Acquire();
  ASSERT_TRUE(a && b);
  for (auto* conn : {&*a, &*b}) {
    for (const auto& c : cases) {
      auto st = (*conn)->Prepare(c.pragma);
      ASSERT_TRUE(st.has_value());
      ASSERT_TRUE(st->Step().value());
      EXPECT_EQ(st->ColumnText(0), c.want) << c.pragma;
    }
    // Readers map the file: as much as asked, or SQLite's own limit (2 GiB
    // less 64 KiB by default).
    auto st = (*conn)->Prepare("PRAGMA mmap_size");
    ASSERT_TRUE(st.has_value() && st->Step().value());
    EXPECT_GE(st->ColumnInt(0), int64_t{1} << 30);
  }
}

TEST_F(DatabaseTest, RelaxedDurabilitySyncsOnlyAtCheckpoints) {
  auto relaxed = Database::Open(dir_ + "/relaxed", {.durability = Durability::kRelaxed});
  ASSERT_TRUE(relaxed.has_value());
  auto conn = (*relaxed)->Acquire();
  auto st = (*conn)->Prepare("PRAGMA synchronous");
  ASSERT_TRUE(st && st->Step().value());
  EXPECT_EQ(st->ColumnText(0), "1");
}

// A durable file answers a write only after a sync of the WAL that began
// after its commit, whether the caller waits or is called back, and many
// writes in flight share syncs; a relaxed file syncs nothing of its own.
TEST_F(DatabaseTest, DurableWritesAreAnsweredAfterTheirSync) {
  auto full = Database::Open(dir_ + "/full", {.durability = Durability::kFull});
  ASSERT_TRUE(full.has_value());
  Database& db = **full;
  ASSERT_TRUE(db.Write([](Connection& c) { return c.Exec("CREATE TABLE t (x INTEGER)"); }));
  for (int i = 0; i < 20; ++i) {
    const int before = db.TEST_Syncs();
    ASSERT_TRUE(db.Write(
        [&](Connection& c) { return c.Exec("INSERT INTO t VALUES (" + std::to_string(i) + ")"); }));
    EXPECT_GT(db.TEST_Syncs(), before) << "write " << i;
  }

  constexpr int kAsync = 500;
  std::mutex mu;
  std::condition_variable cv;
  int answered = 0;
  int unsynced = 0;
  const int batchesBefore = db.TEST_Batches();
  const int syncsBefore = db.TEST_Syncs();
  for (int i = 0; i < kAsync; ++i) {
    db.WriteAsync([](Connection& c) { return c.Exec("INSERT INTO t VALUES (-1)"); },
                  [&, syncs = db.TEST_Syncs()](base::Status st) {
                    std::lock_guard lock(mu);
                    if (!st || db.TEST_Syncs() <= syncs) ++unsynced;
                    ++answered;
                    cv.notify_all();
                  });
  }
  std::unique_lock lock(mu);
  cv.wait(lock, [&] { return answered == kAsync; });
  EXPECT_EQ(unsynced, 0);
  EXPECT_LE(db.TEST_Syncs() - syncsBefore, db.TEST_Batches() - batchesBefore);

  auto relaxed = Database::Open(dir_ + "/relaxed", {.durability = Durability::kRelaxed});
  ASSERT_TRUE(relaxed.has_value());
  ASSERT_TRUE((*relaxed)->Write([](Connection& c) { return c.Exec("CREATE TABLE t (x)"); }));
  EXPECT_EQ((*relaxed)->TEST_Syncs(), 0);
}

// Each file keeps the durability it was opened with, for every connection
// it opens later (a second reader, the writer's), whatever files of the
// other durability are opened meanwhile.
TEST_F(DatabaseTest, EveryConnectionOfAFileHasItsDurability) {
  auto relaxed = Database::Open(dir_ + "/relaxed", {.durability = Durability::kRelaxed});
  auto full = Database::Open(dir_ + "/full", {.durability = Durability::kFull});
  ASSERT_TRUE(relaxed && full);
  auto synchronous = [](Connection& c) {
    auto st = c.Prepare("PRAGMA synchronous");
    return st && st->Step().value() ? std::string(st->ColumnText(0)) : "";
  };
  // A durable file's writer commits without a sync and syncs the WAL
  // itself (OFF, "0"); its readers keep FULL for their checkpoints.
  struct Want {
    std::shared_ptr<Database> db;
    const char* readers;
    const char* writer;
  };
  for (const auto& [db, want, wantWriter] : {Want{*relaxed, "1", "1"}, Want{*full, "2", "0"}}) {
    auto a = db->Acquire();
    auto b = db->Acquire();  // opened now
    ASSERT_TRUE(a && b);
    EXPECT_EQ(synchronous(**a), want) << db->Path();
    EXPECT_EQ(synchronous(**b), want) << db->Path();
    std::string writer;
    ASSERT_TRUE(db->Write([&](Connection& c) -> base::Status {
                    writer = synchronous(c);
                    return {};
                  }).has_value());
    EXPECT_EQ(writer, wantWriter) << db->Path() << ", the writer's connection";
  }
}

TEST(Durability, Parse) {
  struct Case {
    std::string_view value;
    std::optional<Durability> want;
  } cases[] = {
      {"", Durability::kFull}, {"full", Durability::kFull}, {"relaxed", Durability::kRelaxed},
      {"FULL", std::nullopt},  {"normal", std::nullopt},    {"off", std::nullopt},
      {"full ", std::nullopt},
  };
  for (const auto& c : cases) {
    auto got = ParseDurability(c.value);
    if (c.want) {
      ASSERT_TRUE(got.has_value()) << c.value;
      EXPECT_EQ(*got, *c.want) << c.value;
    } else {
      ASSERT_FALSE(got.has_value()) << c.value;
      EXPECT_EQ(got.error().Text(), "\"" + std::string(c.value) + "\" is neither full nor relaxed");
    }
  }
}

TEST_F(DatabaseTest, OpenFailure) {
  auto db = Database::Open(dir_ + "/missing/folder/db");
  ASSERT_FALSE(db.has_value());
  EXPECT_FALSE(db.error().Text().empty());
}

TEST_F(DatabaseTest, ConnectionsAreReused) {
  sqlite3* first;
  {
    auto a = db_->Acquire();
    first = (*a)->Handle();
  }
  auto again = db_->Acquire();
  EXPECT_EQ((*again)->Handle(), first);
  auto second = db_->Acquire();
  EXPECT_NE((*second)->Handle(), first) << "a connection in use is never handed out twice";
}

TEST_F(DatabaseTest, CachedStatementNestedOnOneConnection) {
  auto conn = db_->Acquire();
  ASSERT_TRUE(
      (*conn)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (1), (2)").has_value());
  const std::string sql = "SELECT v FROM t ORDER BY v";
  sqlite3_stmt* cached = nullptr;
  {
    auto outer = (*conn)->Prepare(sql);
    ASSERT_TRUE(outer && outer->Step().value());
    cached = outer->Handle();
    {
      auto inner = (*conn)->Prepare(sql);
      ASSERT_TRUE(inner.has_value());
      EXPECT_NE(inner->Handle(), outer->Handle());
      ASSERT_TRUE(inner->Step().value());
      EXPECT_EQ(inner->ColumnInt(0), 1);
    }
    EXPECT_EQ(outer->ColumnInt(0), 1);
    ASSERT_TRUE(outer->Step().value());
    EXPECT_EQ(outer->ColumnInt(0), 2);
  }
  auto reused = (*conn)->Prepare(sql);
  EXPECT_EQ(reused->Handle(), cached) << "the cached statement is reused, from its first row";
  ASSERT_TRUE(reused->Step().value());
  EXPECT_EQ(reused->ColumnInt(0), 1);
}

// Whether the connection is one marked by mark(): temporary tables belong
// to their connection (addresses of closed connections get reused).
void mark(Connection& c, const char* name) {
  ASSERT_TRUE(c.Exec(std::string("CREATE TEMP TABLE ") + name + " (x)").has_value());
}
bool marked(Connection& c, const char* name) {
  auto st =
      c.Prepare(std::string("SELECT count(*) FROM temp.sqlite_master WHERE name = '") + name + "'");
  return st && st->Step().value() && st->ColumnInt(0) == 1;
}

TEST_F(DatabaseTest, ShedCachesKeepsOneIdleConnectionThatStillWorks) {
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v INTEGER); INSERT INTO t VALUES (7)").has_value());
  }
  {
    auto a = db_->Acquire();
    auto b = db_->Acquire();
    auto c = db_->Acquire();
    mark(**a, "a");
    mark(**b, "b");
    (void)(*c)->Prepare("SELECT v FROM t");
  }  // given back c, b, a: a is the last idle one
  db_->ShedCaches();
  auto one = db_->Acquire();
  EXPECT_TRUE(marked(**one, "a"));
  auto fresh = db_->Acquire();
  EXPECT_FALSE(marked(**fresh, "b")) << "the other idle connections were closed";
  for (auto* conn : {&one, &fresh}) {
    auto st = (**conn)->Prepare("SELECT v FROM t");
    ASSERT_TRUE(st && st->Step().value());
    EXPECT_EQ(st->ColumnInt(0), 7);
  }
}

TEST_F(DatabaseTest, OnlyFilesUnusedForAWhileAreShed) {
  {
    auto first = db_->Acquire();
    auto second = db_->Acquire();
    mark(**first, "a");
    mark(**second, "b");
  }  // idle: b, then a on top
  const auto now = Database::Clock::now();
  Database::ShedUnused(now);  // used just now: kept as it is
  {
    auto first = db_->Acquire();
    auto second = db_->Acquire();
    EXPECT_TRUE(marked(**first, "a"));
    EXPECT_TRUE(marked(**second, "b"));
  }
  Database::ShedUnused(now + kShedAfter + std::chrono::seconds(1));
  {
    auto first = db_->Acquire();
    auto second = db_->Acquire();
    EXPECT_TRUE(marked(**first, "a"));
    EXPECT_FALSE(marked(**second, "b")) << "the second idle connection was closed";
    mark(**second, "c");
  }
  // Longer unused, the file keeps no connection; a new one still reads it.
  Database::ShedUnused(now + kCloseAfter + std::chrono::seconds(1));
  auto fresh = db_->Acquire();
  EXPECT_FALSE(marked(**fresh, "a"));
  EXPECT_FALSE(marked(**fresh, "c"));
  auto st = (*fresh)->Prepare("SELECT count(*) FROM sqlite_schema");
  ASSERT_TRUE(st && st->Step().value());
}

TEST_F(DatabaseTest, TransactionRollsBackUnlessCommitted) {
  auto conn = db_->Acquire();
  ASSERT_TRUE((*conn)->Exec("CREATE TABLE t (v INTEGER)").has_value());
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE(tx.has_value());
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (1)").has_value());
  }
  {
    auto tx = Transaction::Begin(**conn);
    ASSERT_TRUE((*conn)->Exec("INSERT INTO t VALUES (2)").has_value());
    ASSERT_TRUE(tx->Commit().has_value());
  }
  EXPECT_EQ(scalar("SELECT group_concat(v) FROM t"), 2);
}

// A lease given back with a transaction still open must not hand that
// transaction to the next user.
TEST_F(DatabaseTest, LeaseEndsOpenTransaction) {
  {
    auto conn = db_->Acquire();
    ASSERT_TRUE(
        (*conn)->Exec("CREATE TABLE t (v INTEGER); BEGIN; INSERT INTO t VALUES (1)").has_value());
  }
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), 0);
  auto conn = db_->Acquire();
  auto tx = Transaction::Begin(**conn);
  EXPECT_TRUE(tx.has_value());
}

}  // namespace
}  // namespace pylon

namespace pylon {
namespace {

// Writes from many threads are committed together; one that fails is
// rolled back alone, the others of its batch stay.
TEST_F(DatabaseTest, WriteBatchesKeepFailuresApart) {
  ASSERT_TRUE(
      db_->Write([](Connection& c) { return c.Exec("CREATE TABLE t (v INTEGER)"); }).has_value());
  constexpr int kThreads = 8, kPerThread = 50;
  std::vector<std::thread> threads;
  std::atomic<int> wrongResult{0};
  for (int t = 0; t < kThreads; ++t)
    threads.emplace_back([&, t] {
      for (int i = 0; i < kPerThread; ++i) {
        int v = t * kPerThread + i;
        bool fail = v % 3 == 0;
        auto st = db_->Write([&](Connection& c) -> base::Status {
          if (auto ins = c.Exec("INSERT INTO t VALUES (" + std::to_string(v) + ")"); !ins)
            return ins;
          if (fail) return base::Fail("refused " + std::to_string(v));
          return {};
        });
        if (st.has_value() == fail || (!st && st.error().Text() != "refused " + std::to_string(v)))
          ++wrongResult;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(wrongResult.load(), 0);
  int total = kThreads * kPerThread;
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t"), total - (total + 2) / 3);
  EXPECT_EQ(scalar("SELECT COUNT(*) FROM t WHERE v % 3 = 0"), 0);
}

// Writes without a savepoint share one batch: one that fails before its
// first change fails alone, one that fails after it takes its whole batch
// down, and savepoint writes beside them keep their own rule.
TEST_F(DatabaseTest, WritesWithoutSavepointsFailAloneOnlyBeforeTheirFirstChange) {
  ASSERT_TRUE(db_->Write([](Connection& c) { return c.Exec("CREATE TABLE t (v INTEGER UNIQUE)"); })
                  .has_value());
  using Undo = Database::Undo;
  auto insert = [](int v, bool failAfter) {
    return [v, failAfter](Connection& c) -> base::Status {
      if (auto ins = c.Exec("INSERT INTO t VALUES (" + std::to_string(v) + ")"); !ins) return ins;
      if (failAfter) return base::Fail("failed after " + std::to_string(v));
      return {};
    };
  };
  auto refuse = [](Connection&) -> base::Status { return base::Fail("refused"); };
  struct Case {
    Database::WriteFn fn;
    Undo undo;
  };
  // Each round is held behind a write that blocks the writer, so that it
  // commits as one batch; the texts are what each write is answered.
  auto round = [&](std::vector<Case> cases) {
    std::atomic<bool> blocking{false}, release{false};
    std::thread blocker([&] {
      (void)db_->Write([&](Connection&) -> base::Status {
        blocking = true;
        while (!release) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        return {};
      });
    });
    while (!blocking) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    std::vector<std::string> got(cases.size());
    std::atomic<size_t> answered{0};
    for (size_t i = 0; i < cases.size(); ++i)
      db_->WriteAsync(
          cases[i].fn,
          [&got, &answered, i](base::Status st) {
            got[i] = st ? "ok" : st.error().Text();
            ++answered;
          },
          cases[i].undo);
    release = true;
    blocker.join();
    while (answered < cases.size()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    return got;
  };

  EXPECT_EQ(round({{insert(1, false), Undo::kNone},
                   {refuse, Undo::kNone},
                   {insert(2, true), Undo::kSavepoint},
                   {insert(3, false), Undo::kNone}}),
            (std::vector<std::string>{"ok", "refused", "failed after 2", "ok"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM t"), 2);
  EXPECT_EQ(scalar("SELECT count(*) FROM t WHERE v IN (1, 3)"), 2);

  EXPECT_EQ(round({{insert(4, false), Undo::kNone}, {insert(5, true), Undo::kNone}}),
            (std::vector<std::string>{"failed after 5", "failed after 5"}));
  EXPECT_EQ(scalar("SELECT count(*) FROM t WHERE v IN (4, 5)"), 0);
}

}  // namespace
}  // namespace pylon

namespace pylon {
namespace {

// Commits that never stop still let the WAL start over: the background
// checkpointer copies it back, the writer the last few frames, so the
// file stays far below what was written through it.
TEST_F(DatabaseTest, WalStartsOverUnderSteadyWrites) {
  constexpr int kPages = 200;
  // No sync per commit: a quick test.
  auto opened = Database::Open(dir_ + "/steady",
                               {.durability = Durability::kRelaxed, .checkpointPages = kPages});
  ASSERT_TRUE(opened.has_value());
  auto db = *opened;
  ASSERT_TRUE(
      db->Write([](Connection& c) { return c.Exec("CREATE TABLE t (v TEXT)"); }).has_value());
  const std::string row(3000, 'x');  // about a page per commit
  constexpr int kCommits = 40 * kPages;
  std::vector<std::thread> threads;
  std::atomic<int> failed{0};
  for (int t = 0; t < 4; ++t)
    threads.emplace_back([&] {
      for (int i = 0; i < kCommits / 4; ++i) {
        auto st = db->Write([&](Connection& c) -> base::Status {
          auto ins = c.Prepare("INSERT INTO t VALUES (?)");
          if (!ins) return base::Fail(ins.error());
          ins->BindText(1, row);
          return ins->Run();
        });
        if (!st) ++failed;
      }
    });
  for (auto& th : threads) th.join();
  EXPECT_EQ(failed.load(), 0);
  const auto written = static_cast<uintmax_t>(kCommits) * row.size();
  const auto wal = std::filesystem::file_size(dir_ + "/steady-wal");
  // Without a restart every commit adds a frame of a whole page (more than
  // the row); with one, the file stays below what was written however
  // late the checkpointer runs on a loaded machine.
  EXPECT_LT(wal, written) << "the WAL kept every frame";
  // A pass is asked for once the WAL has grown by a quarter of the
  // threshold since the last (a commit writes one or two frames here), not
  // after every commit past it: about 50 passes, where a pass per commit
  // made over 1,000.
  EXPECT_LE(db->TEST_CheckpointPasses(), kCommits / (kPages / 8));
  EXPECT_GT(db->TEST_CheckpointPasses(), 0);
  auto conn = db->Acquire();
  auto n = (*conn)->Prepare("SELECT COUNT(*) FROM t");
  ASSERT_TRUE(n && n->Step().value());
  EXPECT_EQ(n->ColumnInt(0), kCommits);
}

TEST_F(DatabaseTest, TruncateLogEmptiesTheWalAndKeepsTheData) {
  auto opened = Database::Open(dir_ + "/stop");
  ASSERT_TRUE(opened.has_value());
  auto db = *opened;
  ASSERT_TRUE(db->Write([](Connection& c) {
                  return c.Exec("CREATE TABLE t (v TEXT); INSERT INTO t VALUES ('kept')");
                }).has_value());
  // A reader that has finished holds nothing back.
  {
    auto conn = db->Acquire();
    auto n = (*conn)->Prepare("SELECT COUNT(*) FROM t");
    ASSERT_TRUE(n && n->Step().value());
  }
  ASSERT_GT(std::filesystem::file_size(dir_ + "/stop-wal"), 0u);
  ASSERT_TRUE(db->TruncateLog().has_value());
  EXPECT_EQ(std::filesystem::file_size(dir_ + "/stop-wal"), 0u);
  auto conn = db->Acquire();
  auto v = (*conn)->Prepare("SELECT v FROM t");
  ASSERT_TRUE(v && v->Step().value());
  EXPECT_EQ(v->ColumnText(0), "kept");
}

}  // namespace
}  // namespace pylon

namespace pylon {
namespace {

// Threads of this process named "db-writer".
int writerThreads() {
  int n = 0;
  for (const auto& task : std::filesystem::directory_iterator("/proc/self/task")) {
    std::ifstream comm(task.path() / "comm");
    std::string name;
    if (std::getline(comm, name) && name == "db-writer") ++n;
  }
  return n;
}

TEST_F(DatabaseTest, AnIdleWriterThreadEndsAndTheNextWriteStartsAnother) {
  const int before = writerThreads();
  auto write = [&] {
    return db_->Write([](Connection& c) { return c.Exec("CREATE TABLE IF NOT EXISTS t (x)"); });
  };
  ASSERT_TRUE(write());
  EXPECT_EQ(writerThreads(), before + 1);
  std::this_thread::sleep_for(kWriterIdle + std::chrono::milliseconds(500));
  EXPECT_EQ(writerThreads(), before);
  ASSERT_TRUE(write());
  EXPECT_EQ(writerThreads(), before + 1);
}

}  // namespace
}  // namespace pylon
