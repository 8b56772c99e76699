#pragma once
// A throwaway PostgreSQL server for tests: initdb in a temporary folder, the
// server on a free loopback port (and a Unix socket in the folder), stopped
// by the postmaster's pid and the folder removed at the end. PostgreSQL
// refuses to run as root, so as root it runs as the `postgres` user the
// Debian package creates, in a folder that user owns.
//
//   if (!test_pg::Available()) GTEST_SKIP() << test_pg::kMissing;
//   auto server = test_pg::Server::Start();
//   ASSERT_TRUE(server) << server.error().Text();
//   pylon::pg::Connection::Open((*server)->Url());
//
// fsync is off unless a test is about durability (Options::fsync).

#include <dirent.h>
#include <netinet/in.h>
#include <pwd.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "base/error.hpp"
#include "pylon/store/pg/pg.hpp"

namespace test_pg {

inline constexpr const char* kMissing =
    "PostgreSQL is not installed (scripts/setup installs the postgresql package)";

// The bin folder of the newest PostgreSQL under /usr/lib/postgresql, or
// PG_BIN when set.
inline std::optional<std::string> BinDir() {
  if (const char* env = std::getenv("PG_BIN"); env != nullptr && *env != '\0') return env;
  std::optional<std::string> best;
  int bestVersion = -1;
  std::error_code ec;
  for (const auto& entry : std::filesystem::directory_iterator("/usr/lib/postgresql", ec)) {
    const std::string name = entry.path().filename().string();
    const int version = std::atoi(name.c_str());
    if (version > bestVersion && std::filesystem::exists(entry.path() / "bin" / "initdb")) {
      bestVersion = version;
      best = (entry.path() / "bin").string();
    }
  }
  return best;
}

inline bool Available() { return BinDir().has_value(); }

struct Options {
  // Off for speed; on for a test of what survives a crash.
  bool fsync = false;
  // The database made at start, which Url() names.
  std::string database = "pylon";
};

class Server {
 public:
  static base::Result<std::unique_ptr<Server>> Start(Options options = {}) {
    auto bin = BinDir();
    if (!bin) return base::Fail(kMissing);
    std::unique_ptr<Server> s(new Server(*bin, std::move(options)));
    if (auto st = s->init(); !st) return std::unexpected(st.error());
    if (auto st = s->Resume(); !st) return std::unexpected(st.error());
    auto admin = pylon::pg::Connection::Open(s->Url("postgres"));
    if (!admin) return std::unexpected(admin.error());
    if (auto st = (*admin)->Script("CREATE DATABASE \"" + s->options_.database + "\""); !st)
      return std::unexpected(st.error());
    return s;
  }

  ~Server() {
    Kill();  // what it holds goes with the folder
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
  }
  Server(const Server&) = delete;
  Server& operator=(const Server&) = delete;

  // A URL of `database` (the one made at start by default) on the loopback
  // port, as the superuser.
  std::string Url(const std::string& database = "") const {
    return "postgresql://postgres@127.0.0.1:" + std::to_string(port_) + "/" +
           (database.empty() ? options_.database : database);
  }
  int Port() const { return port_; }

  // Stops the server, a fast shutdown: the postmaster ends every session
  // and writes a checkpoint. Waits until its pid is gone.
  void Stop() { signalAndWait(SIGINT); }
  // Stops it as a crash would: no checkpoint, the next start replays the
  // log.
  void Kill() { signalAndWait(SIGQUIT); }
  // Starts it again on the same port and data, waiting until it accepts.
  base::Status Resume() {
    std::string settings = "-c listen_addresses=127.0.0.1 -p " + std::to_string(port_) +
                           " -c unix_socket_directories=" + dir_ +
                           " -c max_connections=200 -c shared_buffers=32MB";
    if (!options_.fsync) settings += " -c fsync=off -c full_page_writes=off";
    const std::string cmd = asOwner(bin_ + "/pg_ctl -D " + data() + " -l " + dir_ +
                                    "/server.log -w -t 60 -o '" + settings + "' start") +
                            " >" + dir_ + "/pg_ctl.out 2>&1";
    if (std::system(cmd.c_str()) != 0) return base::Fail("pg_ctl start failed: " + logTail());
    return {};
  }

 private:
  Server(std::string bin, Options options) : bin_(std::move(bin)), options_(std::move(options)) {}

  base::Status init() {
    char tmpl[] = "/tmp/pylon-pg-XXXXXX";
    if (::mkdtemp(tmpl) == nullptr) return base::Fail(base::SystemError("mkdtemp", errno));
    dir_ = tmpl;
    if (::geteuid() == 0) {
      const passwd* pw = ::getpwnam("postgres");
      if (pw == nullptr) return base::Fail("running as root, and there is no postgres user");
      if (::chown(dir_.c_str(), pw->pw_uid, pw->pw_gid) != 0)
        return base::Fail(base::SystemError("chown", errno));
      runAs_ = true;
    }
    const std::string cmd = asOwner(bin_ + "/initdb -D " + data() +
                                    " -U postgres --auth=trust -E UTF8 --locale=C.UTF-8 -N") +
                            " >" + dir_ + "/initdb.out 2>&1";
    if (std::system(cmd.c_str()) != 0) return base::Fail("initdb failed, see " + dir_);
    port_ = freePort();
    if (port_ == 0) return base::Fail("no free port");
    return {};
  }

  std::string data() const { return dir_ + "/data"; }

  std::string asOwner(const std::string& cmd) const {
    return runAs_ ? "runuser -u postgres -- " + cmd : cmd;
  }

  static int freePort() {
    int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof addr;
    int port = 0;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) == 0)
      port = ntohs(addr.sin_port);
    ::close(fd);
    return port;
  }

  // The postmaster's pid: the first line of postmaster.pid, 0 when absent.
  pid_t postmaster() const {
    std::ifstream in(data() + "/postmaster.pid");
    long pid = 0;
    in >> pid;
    return static_cast<pid_t>(pid);
  }

  // The postmaster is not our child: once it ends it may stay a zombie
  // until whoever adopted it reaps it.
  static bool alive(pid_t pid) {
    if (::kill(pid, 0) != 0) return false;
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    std::getline(stat, line);
    const size_t close = line.rfind(')');
    return close == std::string::npos || close + 2 >= line.size() || line[close + 2] != 'Z';
  }

  void signalAndWait(int sig) {
    const pid_t pid = postmaster();
    if (pid <= 0 || ::kill(pid, sig) != 0) return;
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(60);
    while (alive(pid) && std::chrono::steady_clock::now() < deadline)
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (alive(pid)) ::kill(pid, SIGKILL);
    // A postmaster that ended abruptly leaves its pid file; the next start
    // checks the pid in it is gone, which it now is.
  }

  std::string logTail() const {
    std::ifstream in(dir_ + "/server.log");
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return text.size() > 2000 ? text.substr(text.size() - 2000) : text;
  }

  const std::string bin_;
  const Options options_;
  std::string dir_;
  bool runAs_ = false;
  int port_ = 0;
};

}  // namespace test_pg
