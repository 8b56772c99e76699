#pragma once
// What the relay keeps per connection beside the network side
// (connection.cpp) and the login (WebSocket's authenticated keys): tables
// that live exactly as long as one connection, such as open reconciliation
// sessions, or the owner's cache of what the connection's key may read.
// Engine features add a member here; the owner keeps its own type in
// `owner`, which the engine never looks at.
//
// Made on first use, so a connection that never needs it costs a pointer,
// and freed with the connection record.
//
// Thread-safety: reached only through WebSocket::WithState, under the
// connection's state lock. A connection's messages are handled one at a
// time, but broadcasts and HTTP handlers reach it from other threads: keep
// the work under the lock to the table operation, never I/O or a hook.

#include <any>
#include <map>
#include <memory>
#include <string>

namespace hearth {

struct NegentropySession;  // negentropy.hpp
class ItemBudget;          // item_budget.hpp

struct ConnectionState {
  std::any owner;  // std::any_cast to the owner's type
  // Open reconciliations by subscription id, apart from the subscriptions.
  std::map<std::string, std::shared_ptr<NegentropySession>, std::less<>> negentropySessions;
  // The items those sessions hold, shared with each session's charge so
  // that a session freed after its connection still gives them back.
  std::shared_ptr<ItemBudget> reconcileItems;
};

}  // namespace hearth
