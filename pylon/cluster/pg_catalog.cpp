#include "pylon/cluster/pg_catalog.hpp"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <cerrno>

#include <fmt/core.h>
#include <libpq-fe.h>

#include "nostr/keys.hpp"
#include "pylon/config/config.hpp"
#include "pylon/store/pg/migrations.hpp"
#include "pylon/store/pg/url.hpp"
#include "pylon/store/slug.hpp"

namespace pylon {
namespace {

using Clock = std::chrono::steady_clock;

// The advisory lock every catalog write holds ("pylonc"), so that the
// uniqueness check and the write it allows are one step cluster-wide.
constexpr int64_t kCatalogLock = 0x70796c6f6e63;

}  // namespace

base::Result<std::unique_ptr<PgCatalog>> PgCatalog::Open(const std::string& url) {
  if (auto st = pg::CheckUrl(url); !st) return base::Fail(st.error());
  auto conn = pg::Connection::Open(url);
  if (!conn) return base::Fail(conn.error());
  if (auto v = pg::Migrate(**conn); !v) return base::Fail(v.error());
  int fd = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (fd < 0) return base::Fail(base::SystemError("eventfd", errno));
  return std::unique_ptr<PgCatalog>(new PgCatalog(url, fd));
}

PgCatalog::PgCatalog(std::string url, int stopFd)
    : url_(std::move(url)), pool_(url_, {.size = 4}), stop_(stopFd) {}

PgCatalog::~PgCatalog() { ::close(stop_); }

base::Result<std::vector<CatalogFile>> PgCatalog::List(bool withText) {
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  auto res =
      (*conn)->ExecPrepared(withText ? "SELECT name, version, toml FROM tenant_files ORDER BY name"
                                     : "SELECT name, version FROM tenant_files ORDER BY name");
  if (!res) return base::Fail(res.error());
  std::vector<CatalogFile> out;
  out.reserve(res->Rows());
  for (int i = 0; i < res->Rows(); ++i) {
    out.push_back({.name = std::string(res->Text(i, 0)),
                   .text = withText ? std::string(res->Text(i, 2)) : std::string(),
                   .version = res->Int(i, 1)});
  }
  return out;
}

base::Result<std::optional<CatalogFile>> PgCatalog::Get(std::string_view name) {
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  auto res = (*conn)->ExecPrepared("SELECT version, toml FROM tenant_files WHERE name = $1",
                                   pg::Params().Text(name));
  if (!res) return base::Fail(res.error());
  if (res->Rows() == 0) return std::optional<CatalogFile>();
  return std::optional<CatalogFile>(CatalogFile{
      .name = std::string(name), .text = std::string(res->Text(0, 1)), .version = res->Int(0, 0)});
}

base::Result<int64_t> PgCatalog::Put(std::string_view name, std::string_view text,
                                     int64_t expected) {
  // The name becomes a file name again on export.
  if (name.empty() || name.front() == '.' || name.find('/') != std::string_view::npos)
    return base::Fail(fmt::format("invalid file name {}", std::string(name)));
  std::string host, slug;
  {
    auto c = DecodeConfig(text);
    if (!c) return base::Fail(c.error());
    nostr::WipeSecretText(c->Secret);
    if (c->Host.empty()) return base::Fail("host is required");
    if (c->Schema.empty()) return base::Fail("schema is required");
    host = c->Host;
    slug = Slugify(c->Schema);
  }
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  pg::Connection& db = **conn;
  auto tx = pg::Transaction::Begin(db);
  if (!tx) return base::Fail(tx.error());
  if (auto r = db.ExecPrepared("SELECT pg_advisory_xact_lock($1)", pg::Params().Int(kCatalogLock));
      !r)
    return base::Fail(r.error());
  // A table prefix shared would mix two tenants' events: it is checked
  // first, as the folder's writer does.
  auto taken = db.ExecPrepared(
      "SELECT bool_or(slug = $2), bool_or(host = $3) FROM tenant_files "
      "WHERE name <> $1 AND (slug = $2 OR host = $3)",
      pg::Params().Text(name).Text(slug).Text(host));
  if (!taken) return base::Fail(taken.error());
  if (taken->Text(0, 0) == "t") return base::Fail(CatalogSchemaInUse());
  if (taken->Text(0, 1) == "t") return base::Fail(CatalogHostInUse());

  std::optional<pg::Result> written;
  if (expected == kCreate) {
    auto r = db.ExecPrepared(
        "INSERT INTO tenant_files (name, toml, host, slug) VALUES ($1, $2, $3, $4) "
        "ON CONFLICT (name) DO NOTHING RETURNING version",
        pg::Params().Text(name).Text(text).Text(host).Text(slug));
    if (!r) return base::Fail(r.error());
    if (r->Rows() == 0) return base::Fail(CatalogExists());
    written = std::move(*r);
  } else {
    auto r = db.ExecPrepared(
        "UPDATE tenant_files SET toml = $2, host = $3, slug = $4, "
        "version = nextval('tenant_files_version'), updated_at = now() "
        "WHERE name = $1 AND version = $5 RETURNING version",
        pg::Params().Text(name).Text(text).Text(host).Text(slug).Int(expected));
    if (!r) return base::Fail(r.error());
    if (r->Rows() == 0) {
      auto there =
          db.ExecPrepared("SELECT 1 FROM tenant_files WHERE name = $1", pg::Params().Text(name));
      if (!there) return base::Fail(there.error());
      return base::Fail(there->Rows() == 0 ? CatalogNotFound() : CatalogConflict());
    }
    written = std::move(*r);
  }
  const int64_t version = written->Int(0, 0);
  if (auto st = tx->Commit(); !st) return base::Fail(st.error());
  return version;
}

base::Status PgCatalog::Remove(std::string_view name) {
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  auto r =
      (*conn)->ExecPrepared("DELETE FROM tenant_files WHERE name = $1", pg::Params().Text(name));
  if (!r) return base::Fail(r.error());
  if (r->Affected() == 0) return base::Fail(CatalogNotFound());
  return {};
}

base::Result<CatalogStamp> PgCatalog::Stamp() {
  auto conn = pool_.Take();
  if (!conn) return base::Fail(conn.error());
  auto r = (*conn)->ExecPrepared("SELECT count(*), coalesce(max(version), 0) FROM tenant_files");
  if (!r) return base::Fail(r.error());
  return CatalogStamp{.count = r->Int(0, 0), .maxVersion = r->Int(0, 1)};
}

void PgCatalog::StopFollowing() {
  const uint64_t one = 1;
  // Fails only when the counter is full, and then it is readable already.
  (void)!::write(stop_, &one, sizeof one);
}

bool PgCatalog::stopped(std::chrono::milliseconds wait) const {
  struct pollfd pfd = {stop_, POLLIN, 0};
  return ::poll(&pfd, 1, static_cast<int>(wait.count())) > 0;
}

void PgCatalog::Follow(const std::function<void(const std::vector<std::string>&)>& changed,
                       const std::function<CatalogStamp()>& applied,
                       const std::function<void(const base::Error&)>& report) {
  // While the server is away every attempt fails alike: said once, until
  // the text changes or the connection is back.
  std::string said;
  auto error = [&](const base::Error& e) {
    if (e.Text() == said) return;
    said = e.Text();
    report(e);
  };
  while (!stopped(std::chrono::milliseconds(0))) {
    // No statement timeout: the connection only listens.
    auto conn = pg::Connection::Open(url_, {.statementTimeout = std::chrono::milliseconds(0)});
    if (conn) {
      if (auto r = (*conn)->Exec(fmt::format("LISTEN {}", pg::kCatalogChannel)); !r) {
        error(r.error());
        conn = base::Fail(r.error());
      }
    } else {
      error(conn.error());
    }
    if (!conn) {
      if (stopped(kCatalogRetry)) return;
      continue;
    }
    said.clear();
    // Whatever changed before the listening began.
    changed({});
    pg_conn* pc = (*conn)->Handle();
    auto nextCheck = Clock::now() + kCatalogCheckInterval;
    bool lost = false;
    while (!lost) {
      auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(nextCheck - Clock::now());
      struct pollfd pfds[2] = {{PQsocket(pc), POLLIN, 0}, {stop_, POLLIN, 0}};
      int rc = ::poll(pfds, 2, static_cast<int>(std::max<int64_t>(0, wait.count())));
      if (rc < 0 && errno != EINTR) {
        error(base::SystemError("poll", errno));
        lost = true;
        break;
      }
      if (rc > 0 && (pfds[1].revents & POLLIN)) return;
      if (rc > 0 && pfds[0].revents != 0) {
        if (PQconsumeInput(pc) == 0 || PQstatus(pc) != CONNECTION_OK) {
          std::string why = PQerrorMessage(pc);
          while (!why.empty() && why.back() == '\n') why.pop_back();
          error(base::Error("the catalog's listening connection broke: " + why));
          lost = true;
          break;
        }
        std::vector<std::string> names;
        while (PGnotify* n = PQnotifies(pc)) {
          names.emplace_back(n->extra);
          PQfreemem(n);
        }
        if (!names.empty()) changed(names);
      }
      if (Clock::now() >= nextCheck) {
        nextCheck = Clock::now() + kCatalogCheckInterval;
        auto stamp = Stamp();
        if (!stamp)
          error(stamp.error());
        else if (*stamp != applied())
          changed({});
      }
    }
    if (stopped(kCatalogRetry)) return;
  }
}

}  // namespace pylon
