#pragma once
// A stand-in for DNS and the network in tests of the outbound clients.

#include <map>
#include <mutex>
#include <string>
#include <vector>

#include "fetch/client.hpp"
#include "tests/support/local_http_server.hpp"

namespace fetch {

inline const Address kPublicA = *ParseAddress("93.184.216.34");
inline const Address kPublicB = *ParseAddress("2606:4700:4700::1111");

// Stands in for DNS and for the network: names resolve as the test says,
// and every connection the client opens, to whatever public address, ends
// at the local server. It writes down each name asked and each address
// dialed, so a test can show what would have been contacted.
struct FakeNet {
  std::mutex mu;
  std::map<std::string, std::vector<std::vector<Address>>> names;  // answers in turn
  std::vector<std::string> asked;
  std::vector<std::string> dialed;
  test_http::LocalServer* server = nullptr;

  Options Make() {
    Options o;
    o.allowPrivate = false;
    o.timeout = std::chrono::seconds(5);
    o.resolve = [this](const std::string& host) -> base::Result<std::vector<Address>> {
      std::lock_guard lock(mu);
      asked.push_back(host);
      auto it = names.find(host);
      if (it == names.end() || it->second.empty()) return base::Fail("no such host " + host);
      auto answer = it->second.front();
      if (it->second.size() > 1) it->second.erase(it->second.begin());
      return answer;
    };
    o.route = [this](const Endpoint& e) -> std::optional<Endpoint> {
      std::lock_guard lock(mu);
      dialed.push_back(ToString(e.address) + " " + std::to_string(e.port));
      if (!server) return std::nullopt;
      return Endpoint{*ParseAddress("127.0.0.1"), server->Port()};
    };
    return o;
  }
};

}  // namespace fetch
