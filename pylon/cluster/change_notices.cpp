#include "pylon/cluster/change_notices.hpp"

#include <vector>

#include "base/log.hpp"
#include "base/worker_pool.hpp"
#include "pylon/cluster/subjects.hpp"

namespace pylon {

namespace {

constexpr std::string_view kPrefix = "pylon.changes.";

}  // namespace

ChangeNotices::ChangeNotices(bus::Connection& conn, const std::string& nodeID)
    : conn_(conn), nodeID_(nodeID) {}

ChangeNotices::~ChangeNotices() { sub_.reset(); }

void ChangeNotices::Start() {
  auto sub = conn_.Subscribe(std::string(kPrefix) + "*",
                             [this](std::string_view data) { received(data); });
  if (!sub) {
    LOG("Changes of other nodes not taken: {}", sub.error().Text());
    return;
  }
  sub_ = std::move(*sub);
}

std::string ChangeNotices::Subject(std::string_view tenant) {
  return TenantSubject(kPrefix, tenant);
}

std::shared_ptr<ChangeNotices::Tenant> ChangeNotices::tenant(const std::string& name) {
  const std::string subject = Subject(name);
  base::MutexLock lock(mu_);
  auto& t = tenants_[subject];
  if (!t) {
    t = std::make_shared<Tenant>();
    t->name = subject;
  }
  return t;
}

void ChangeNotices::Join(const std::string& tenantName, std::function<void()> onNotice) {
  auto t = tenant(tenantName);
  base::MutexLock lock(t->mu);
  t->onNotice = std::move(onNotice);
}

void ChangeNotices::Publish(const std::string& tenantName) {
  auto t = tenant(tenantName);
  // One queued notice covers every change committed before it is sent.
  if (t->queued.exchange(true, std::memory_order_acq_rel)) return;
  base::WorkerPool::Shared().Post([this, t] {
    t->queued.store(false, std::memory_order_release);
    std::string message = nodeID_;
    message.push_back('\n');
    message += t->name;
    if (auto st = conn_.Publish(t->name, message); !st)
      LOG("Change notice not passed between nodes: {}", st.error().Text());
  });
}

void ChangeNotices::AllChanged() {
  std::vector<std::shared_ptr<Tenant>> all;
  {
    base::MutexLock lock(mu_);
    for (const auto& [subject, t] : tenants_) all.push_back(t);
  }
  base::WorkerPool::Shared().Post([all = std::move(all)] {
    for (const auto& t : all) run(t);
  });
}

// On the client library's delivery thread: the work goes to the pool.
void ChangeNotices::received(std::string_view data) {
  const size_t newline = data.find('\n');
  if (newline == std::string_view::npos || data.substr(0, newline) == nodeID_) return;
  const std::string_view subject = data.substr(newline + 1);
  std::shared_ptr<Tenant> t;
  {
    base::MutexLock lock(mu_);
    auto it = tenants_.find(subject);
    if (it == tenants_.end()) return;  // a tenant this node does not serve
    t = it->second;
  }
  base::WorkerPool::Shared().Post([t] { run(t); });
}

void ChangeNotices::run(const std::shared_ptr<Tenant>& t) {
  std::function<void()> fn;
  {
    base::MutexLock lock(t->mu);
    fn = t->onNotice;
  }
  if (fn) fn();
}

}  // namespace pylon
