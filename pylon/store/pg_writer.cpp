#include "pylon/store/pg_writer.hpp"

#include <utility>
#include <vector>

namespace pylon {

PgWriter::PgWriter(pg::Pool& pool) : pool_(pool) {
  for (size_t i = 0; i < kPgWriters; ++i) threads_.emplace_back([this] { run(); });
}

PgWriter::~PgWriter() {
  {
    base::MutexLock lock(mu_);
    stopping_ = true;
    cv_.NotifyAll();
  }
  for (std::thread& t : threads_) t.join();
}

void PgWriter::Post(Save save) {
  base::MutexLock lock(mu_);
  waiting_.push_back(std::move(save));
  cv_.NotifyOne();
}

size_t PgWriter::TEST_Batches() {
  base::MutexLock lock(mu_);
  return batches_;
}

void PgWriter::run() {
  for (;;) {
    std::deque<Save> batch;
    {
      base::MutexLock lock(mu_);
      cv_.Wait(mu_, [&]() REQUIRES(mu_) { return stopping_ || !waiting_.empty(); });
      if (waiting_.empty()) return;  // stopping, nothing left
      while (!waiting_.empty() && batch.size() < kPgBatchSaves) {
        batch.push_back(std::move(waiting_.front()));
        waiting_.pop_front();
      }
      ++batches_;
    }
    runBatch(batch);
  }
}

namespace {

// The stored count a save's statement answered.
base::Result<int64_t> storedCount(base::Result<pg::Result>& answer) {
  if (!answer) return base::Fail(answer.error());
  if (answer->Rows() != 1) return base::Fail("a save answered no row");
  return answer->Int(0, 0);
}

}  // namespace

void PgWriter::runBatch(std::deque<Save>& batch) {
  auto failAll = [&](const base::Error& err) {
    for (Save& s : batch) s.done(base::Fail(err));
  };
  // After a restart of the server the idle connections are gone: the batch
  // goes once more on a new one. Saves are idempotent, so one that did
  // commit before the connection broke is found stored (a duplicate).
  for (int attempt = 0;; ++attempt) {
    {
      auto lease = pool_.Take();
      if (!lease) return failAll(lease.error());
      auto lost = commitBatch(batch, **lease);
      if (!lost) return;
      if (attempt > 0) return failAll(*lost);
    }
    pool_.DropIdle();
  }
}

std::optional<base::Error> PgWriter::commitBatch(std::deque<Save>& batch, pg::Connection& conn) {
  auto failAll = [&](const base::Error& err) -> std::optional<base::Error> {
    if (err.Is(pg::ConnectionLost()) || !conn.Ok()) return err;
    for (Save& s : batch) s.done(base::Fail(err));
    return std::nullopt;
  };
  std::vector<base::Result<pg::Result>> answers;
  {
    auto pipeline = pg::Pipeline::Enter(conn);
    if (!pipeline) return failAll(pipeline.error());
    base::Status sent = pipeline->Send("BEGIN");
    for (size_t i = 0; sent && i < batch.size(); ++i)
      sent = pipeline->Send(batch[i].sql, batch[i].params, pg::Format::kBinary);
    if (sent) sent = pipeline->Send("COMMIT");
    if (!sent) return failAll(sent.error());
    auto synced = pipeline->Sync();
    if (!synced) return failAll(synced.error());
    answers = std::move(*synced);
  }
  if (answers.size() != batch.size() + 2) return failAll(base::Error("the batch lost answers"));
  // The first error is the cause; what follows it was skipped.
  const base::Error* failed = nullptr;
  for (const auto& answer : answers) {
    if (!answer) {
      failed = &answer.error();
      break;
    }
  }
  if (failed == nullptr) {
    for (size_t i = 0; i < batch.size(); ++i) batch[i].done(storedCount(answers[i + 1]));
    return std::nullopt;
  }
  if (failed->Is(pg::ConnectionLost()) || !conn.Ok()) return *failed;
  // The failed transaction block stays open until it is rolled back.
  if (conn.InTransaction()) {
    if (auto rolled = conn.Exec("ROLLBACK"); !rolled) return failAll(rolled.error());
  }
  // One statement is its own transaction: each save alone.
  for (Save& s : batch) {
    auto answer = conn.Exec(s.sql, s.params, pg::Format::kBinary);
    s.done(storedCount(answer));
  }
  return std::nullopt;
}

}  // namespace pylon
