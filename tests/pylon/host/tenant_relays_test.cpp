// The relays of every build of one tenant: found through any build's store
// of the same tables, each as long as something else holds it.
#include "pylon/host/tenant_relays.hpp"

#include <gtest/gtest.h>

#include "tests/pylon/store/store_fixture.hpp"

namespace pylon {
namespace {

class TenantRelaysTest : public testing::StoreTest {};

TEST_F(TenantRelaysTest, EveryBuildOfTheSameTablesSharesOneSet) {
  auto first = newStore();
  auto second = newStore();
  auto other = newStore("other");
  auto set = TenantRelays::Of(*first);
  EXPECT_EQ(TenantRelays::Of(*second), set);
  EXPECT_NE(TenantRelays::Of(*other), set);

  auto old = hearth::Relay::NewRelay();
  auto current = hearth::Relay::NewRelay();
  set->Add(old);
  set->Add(current);
  // Asking again finds them again.
  EXPECT_EQ(set->Live(), (std::vector<std::shared_ptr<hearth::Relay>>{old, current}));
  EXPECT_EQ(set->Live(), (std::vector<std::shared_ptr<hearth::Relay>>{old, current}));
  old.reset();
  EXPECT_EQ(set->Live(), std::vector<std::shared_ptr<hearth::Relay>>{current});
  EXPECT_TRUE(TenantRelays::Of(*other)->Live().empty());
}

}  // namespace
}  // namespace pylon
