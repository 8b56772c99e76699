#pragma once
// The group commit of the PostgreSQL backend: a writer thread takes every
// save waiting and sends them in one transaction, in one pipeline (one
// round trip), so one commit serves many events of many tenants; a few
// such threads commit batches side by side (kPgWriters). A save's `done`
// runs on its writer thread after the commit (synchronous commit is on:
// the commit is durable), or with the error that ended the batch.
//
// A batch whose transaction fails for any cause but a lost connection is
// tried again save by save, so that one bad event fails alone; one whose
// connection was lost goes once more, whole, on a new connection.
//
// Thread safety: every member may be called from any thread.

#include <cstddef>
#include <deque>
#include <functional>
#include <optional>
#include <thread>
#include <vector>

#include "base/error.hpp"
#include "base/mutex.hpp"
#include "pylon/store/pg/pg.hpp"
#include "pylon/store/pg/pool.hpp"

namespace pylon {

// Saves one batch takes at most.
inline constexpr size_t kPgBatchSaves = 512;
// Batches committed at once, each by a thread and connection of its own:
// one server process inserts a batch's rows and index entries, so batches
// side by side use the server's other cores.
inline constexpr size_t kPgWriters = 4;

class PgWriter {
 public:
  // One statement that inserts an event and its tag rows, and answers one
  // row with the number of events it stored (0 or 1).
  struct Save {
    std::string sql;
    pg::Params params;
    // The stored count (0 or 1), or the error.
    std::function<void(base::Result<int64_t>)> done;
  };

  explicit PgWriter(pg::Pool& pool);
  ~PgWriter();
  PgWriter(const PgWriter&) = delete;
  PgWriter& operator=(const PgWriter&) = delete;

  void Post(Save save) EXCLUDES(mu_);

  // How many batches were committed (for tests).
  size_t TEST_Batches() EXCLUDES(mu_);

 private:
  void run() EXCLUDES(mu_);
  void runBatch(std::deque<Save>& batch);
  // Commits `batch` on `conn` and answers every save; the error instead,
  // with no save answered, when the connection was lost.
  std::optional<base::Error> commitBatch(std::deque<Save>& batch, pg::Connection& conn);

  pg::Pool& pool_;
  base::Mutex mu_;
  base::CondVar cv_;
  std::deque<Save> waiting_ GUARDED_BY(mu_);
  bool stopping_ GUARDED_BY(mu_) = false;
  size_t batches_ GUARDED_BY(mu_) = 0;
  std::vector<std::thread> threads_;
};

}  // namespace pylon
