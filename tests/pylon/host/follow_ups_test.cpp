// An event's follow-ups on the tenant's lists (membership on a join or
// leave request, group state after a group event) run once the client has
// its answer: when one fails, the log says which and why. The tenant's
// database refuses new rows by a trigger, as a full disk would.
#include "pylon/host/instance.hpp"

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "hearth/context.hpp"
#include "nostr/keys.hpp"
#include "nostr/kinds.hpp"
#include "nostr/timestamp.hpp"
#include "pylon/host/registry.hpp"
#include "pylon/kinds/kinds.hpp"
#include "tests/base/log_capture.hpp"
#include "tests/pylon/store/store_fixture.hpp"

namespace fs = std::filesystem;

namespace pylon {
namespace {

using testing::hex;
using testing::key;

constexpr int kMember = 5;

class FollowUpsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "pylon-follow-ups-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    root_ = tmpl;
    fs::create_directories(root_ + "/config");
    std::ofstream(root_ + "/config/one.toml")
        << "host = \"one.test\"\nschema = \"one\"\nsecret = \"" << testing::kTenantSecret
        << "\"\n[groups]\nenabled = true\nauto_join = true\n";
    registry_ = std::make_unique<Registry>(RegistryOptions{
        .configDir = root_ + "/config", .dataDir = root_ + "/data", .mediaDir = root_ + "/media"});
    auto started = registry_->Start();
    ASSERT_TRUE(started.has_value()) << started.error().Text();
    inst_ = registry_->Dispatch("one.test");
    ASSERT_NE(inst_, nullptr);
    // A member already, so that leaving has something to write.
    ASSERT_TRUE(inst_->management().AddMember(key(kMember)).has_value());
    auto st = dynamic_cast<SqliteEventStore&>(inst_->events()).db()->Write([](Connection& c) {
      return c.Exec(
          "CREATE TRIGGER refuse BEFORE INSERT ON one__events"
          " BEGIN SELECT RAISE(ABORT, 'refused'); END");
    });
    ASSERT_TRUE(st.has_value()) << st.error().Text();
  }
  void TearDown() override {
    inst_.reset();
    registry_.reset();
    fs::remove_all(root_);
  }

  std::string root_;
  std::unique_ptr<Registry> registry_;
  std::shared_ptr<Instance> inst_;
};

TEST_F(FollowUpsTest, AFailedFollowUpIsLoggedWithWhatFailed) {
  const std::string member = hex(kMember);
  struct Case {
    bool ephemeral;  // OnEphemeralEvent, else OnEventSaved
    nostr::Kind kind;
    std::string group;
    // Each line up to the error's text, which names the refused row.
    std::vector<std::string> lines;
  } cases[] = {
      {true, kKindJoinRequest, "", {"Failed to add member " + hex(6) + " on one.test: "}},
      {true, kKindLeaveRequest, "", {"Failed to remove member " + member + " on one.test: "}},
      {false,
       nostr::KindSimpleGroupJoinRequest,
       "g1",
       {"Failed to add " + member + " to group g1 on one.test: ",
        "Failed to update the members list of group g1 on one.test: "}},
      {false,
       nostr::KindSimpleGroupLeaveRequest,
       "g1",
       {"Failed to remove " + member + " from group g1 on one.test: ",
        "Failed to update the members list of group g1 on one.test: "}},
      {false,
       nostr::KindSimpleGroupPutUser,
       "g1",
       {"Failed to update the members list of group g1 on one.test: "}},
      {false,
       nostr::KindSimpleGroupEditMetadata,
       "g\n1",
       {"Failed to update the metadata of group g\\x0a1 on one.test: ",
        "Failed to update the admins list of group g\\x0a1 on one.test: "}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.kind);
    nostr::Tags tags;
    if (!c.group.empty()) tags.push_back({"h", c.group});
    const int author = c.kind == kKindJoinRequest ? 6 : kMember;
    const nostr::Event ev = testing::makeEvent(author, c.kind, nostr::Now(), tags);
    const auto ctx = hearth::Context::Background();
    const auto lines = base::testing::LoggedMessages([&] {
      if (c.ephemeral)
        inst_->OnEphemeralEvent(ctx, ev);
      else
        inst_->OnEventSaved(ctx, ev);
    });
    ASSERT_EQ(lines.size(), c.lines.size()) << ::testing::PrintToString(lines);
    for (size_t i = 0; i < lines.size(); ++i) {
      EXPECT_TRUE(lines[i].starts_with(c.lines[i])) << lines[i];
      EXPECT_TRUE(lines[i].ends_with(": refused")) << lines[i];
    }
  }
}

}  // namespace
}  // namespace pylon
