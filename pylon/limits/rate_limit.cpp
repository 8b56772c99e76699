#include "pylon/limits/rate_limit.hpp"

#include <algorithm>

#include <boost/asio/ip/address.hpp>

namespace pylon {

bool RateLimiter::Allow(const std::string& key, Clock::time_point now) {
  base::MutexLock lock(mu_);
  auto it = fullAt_.find(key);
  if (it == fullAt_.end()) {
    if (fullAt_.size() >= limits_.pruneAbove && now >= nextSweep_) sweep(now);
    if (fullAt_.size() >= limits_.maxKeys) return false;
    it = fullAt_.emplace(key, now).first;
  }
  const Clock::time_point next = std::max(it->second, now) + limits_.refill;
  if (next - now > limits_.refill * limits_.burst) return false;
  it->second = next;
  return true;
}

size_t RateLimiter::Size() const {
  base::MutexLock lock(mu_);
  return fullAt_.size();
}

void RateLimiter::sweep(Clock::time_point now) {
  std::erase_if(fullAt_, [now](const auto& entry) { return entry.second <= now; });
  nextSweep_ = now + limits_.refill;
}

std::string RateLimitKey(std::string_view address) {
  namespace ip = boost::asio::ip;
  boost::system::error_code ec;
  const ip::address a = ip::make_address(std::string(address), ec);
  if (ec || !a.is_v6()) return std::string(address);
  const ip::address_v6 v6 = a.to_v6();
  if (v6.is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, v6).to_string();
  ip::address_v6::bytes_type b = v6.to_bytes();
  std::fill(b.begin() + 8, b.end(), 0);
  return ip::address_v6(b).to_string() + "/64";
}

}  // namespace pylon
