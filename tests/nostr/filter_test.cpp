#include "nostr/filter.hpp"
#include "nostr/timestamp.hpp"

#include <limits>
#include <random>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nostr {
namespace {

// Sets all bytes of the id to b, so hexOf(b) is its text form.
ID idOf(uint8_t b) {
  ID id;
  id.bytes.fill(b);
  return id;
}

PubKey pkOf(uint8_t b) {
  PubKey pk;
  pk.bytes.fill(b);
  return pk;
}

// Spells 32 bytes of value b as 64 lowercase digits: 0x12 gives "12" repeated 32 times. Used to
// build JSON that must read as idOf(b) or pkOf(b).
std::string hexOf(uint8_t b) {
  static const char* digits = "0123456789abcdef";
  std::string s;
  for (int i = 0; i < 32; ++i) {
    s.push_back(digits[b >> 4]);
    s.push_back(digits[b & 15]);
  }
  return s;
}

// A failed read is recorded but does not stop the caller, which goes on with the filter as the
// reader left it.
Filter parse(std::string_view json) {
  Filter f;
  auto st = UnmarshalJSON(f, json);
  EXPECT_TRUE(st.has_value()) << json << ": " << (st ? "" : st.error().Text());
  return f;
}

// The event that the match table is written against. It is not signed, since matching looks only
// at the fields. The "t" tag has no value on purpose, to test a tag that is only a name.
Event sampleEvent() {
  Event e;
  e.id = idOf(0x11);
  e.pubkey = pkOf(0x22);
  e.createdAt = 100;
  e.kind = 1;
  e.tags = {{"e", "x", "relay"}, {"p", hexOf(0x33)}, {"emoji", "a", "url"}, {"t"}};
  e.content = "hello";
  return e;
}

TEST(FilterMatchTest, Table) {
  const std::string id11 = hexOf(0x11), pk22 = hexOf(0x22);
  struct Case {
    std::string filter;
    bool matches;
    // Differs from the other result only in rows where since or until alone rules the event out.
    bool ignoringTime;
  } cases[] = {
      {"{}", true, true},
      {"null", true, true},
      {R"({"ids":[]})", false, false},
      {R"({"kinds":[]})", false, false},
      {R"({"authors":[]})", false, false},
      {R"({"ids":[")" + id11 + R"("]})", true, true},
      {R"({"ids":[")" + hexOf(0x12) + R"(",")" + id11 + R"("]})", true, true},
      {R"({"ids":[")" + hexOf(0x12) + R"("]})", false, false},
      {R"({"ids":["abc"]})", false, false},
      {R"({"kinds":[1]})", true, true},
      {R"({"kinds":[2]})", false, false},
      {R"({"authors":[")" + pk22 + R"("]})", true, true},
      {R"({"authors":[")" + id11 + R"("]})", false, false},
      {R"({"#e":[]})", false, false},
      {R"({"#e":["x"]})", true, true},
      {R"({"#e":["y","x"]})", true, true},
      {R"({"#e":["X"]})", false, false},
      {R"({"#E":["x"]})", false, false},
      {R"({"#e":["relay"]})", false, false},
      {R"({"#t":[""]})", false, false},
      {R"({"#emoji":["a"]})", true, true},
      {R"({"#e":["x"],"#emoji":["a"]})", true, true},
      {R"({"#e":["x"],"#emoji":["b"]})", false, false},
      {R"({"since":100,"until":100})", true, true},
      {R"({"since":101})", false, true},
      {R"({"until":99})", false, true},
      {R"({"since":0,"until":0})", true, true},
      {R"({"kinds":[2],"since":101})", false, false},
      {R"({"limit":0,"search":"nothing like it"})", true, true},
  };
  // Some rules in the rows: since and until are inclusive, so 100 to 100 accepts time 100; a since
  // or until of 0 sets no bound; only a tag's second element is compared, so "relay" in third
  // place does not match; limit and search play no part in matching.
  const Event e = sampleEvent();
  for (const auto& c : cases) {
    Filter f = parse(c.filter);
    EXPECT_EQ(Matches(f, e), c.matches) << c.filter;
    EXPECT_EQ(MatchesIgnoringTimestampConstraints(f, e), c.ignoringTime) << c.filter;
  }
}

TEST(FilterMatchTest, TagEntryNeedsNameAndValue) {
  Filter f = parse(R"({"#e":["x"]})");
  Event e = sampleEvent();
  // The name fits but there is no value, so the tag cannot satisfy the condition.
  e.tags = {{"e"}};
  EXPECT_FALSE(Matches(f, e));
  // Tag names are case-sensitive.
  e.tags = {{"E", "x"}};
  EXPECT_FALSE(Matches(f, e));
  e.tags = {{"e", "x"}};
  EXPECT_TRUE(Matches(f, e));
}

TEST(FilterReadTest, Fields) {
  struct Case {
    std::string json;
    Filter want;
  } cases[] = {
      {"{}", Filter{}},
      {"  null  ", Filter{}},
      {R"({"ids":null,"kinds":null,"limit":null,"#e":null})", Filter{}},
      {R"({"ids":[]})", Filter{.ids = std::vector<ID>{}}},
      {R"({"ids":["abc"]})", Filter{.ids = std::vector<ID>{ZeroID}}},
      {R"({"ids":[")" + hexOf(0xab) + R"("]})", Filter{.ids = std::vector<ID>{idOf(0xab)}}},
      // Uppercase hex digits decode like lowercase.
      {R"({"authors":[")" + std::string(64, 'A') + R"("]})",
       Filter{.authors = std::vector<PubKey>{pkOf(0xaa)}}},
      {R"({"kinds":[1,0,65535]})", Filter{.kinds = std::vector<Kind>{1, 0, 65535}}},
      {R"({"since":5,"until":9007199254740991})", Filter{.since = 5, .until = 9007199254740991}},
      {R"({"since":-9007199254740991,"until":-1})",
       Filter{.since = -9007199254740991, .until = -1}},
      {R"({"limit":0})", Filter{.limitZero = true}},
      {R"({"limit":5})", Filter{.limit = 5}},
      {R"({"limit":-3})", Filter{.limit = -3}},
      {R"({"limit":0,"limit":7})", Filter{.limit = 7}},
      {R"({"search":"a\"b\u00e9\n"})", Filter{.search = "a\"b\xc3\xa9\n"}},
      {R"({"#e":[]})", Filter{.tags = {{"e", {}}}}},
      {R"({"#emoji":["a","b"],"#e":["x"]})", Filter{.tags = {{"emoji", {"a", "b"}}, {"e", {"x"}}}}},
      {R"({"#e":["x"],"#e":["y"]})", Filter{.tags = {{"e", {"y"}}}}},
      {R"({"kinds":[1],"kinds":[2,3]})", Filter{.kinds = std::vector<Kind>{2, 3}}},
      {R"({"#\u0065":["v"]})", Filter{.tags = {{"e", {"v"}}}}},
      {R"({"#":["x"]})", Filter{}},
      {R"({"foo":{"bar":[1,2]},"kinds":[1]})", Filter{.kinds = std::vector<Kind>{1}}},
      {R"({"x":1.5,"y":"s","z":[true,null],"w":false,"IDS":7,"Kinds":"x","#":5})", Filter{}},
  };
  for (const auto& c : cases) EXPECT_EQ(parse(c.json), c.want) << c.json;
}

TEST(FilterReadTest, NullLeavesEarlierFieldsAlone) {
  Filter f;
  f.kinds = std::vector<Kind>{7};
  f.limit = 3;
  // Reading works on the filter as it stands. A null counts as no value, so the earlier settings
  // remain.
  ASSERT_TRUE(UnmarshalJSON(f, R"({"kinds":null,"limit":null})"));
  EXPECT_EQ(f.kinds, std::vector<Kind>{7});
  EXPECT_EQ(f.limit, 3);
}

TEST(FilterReadTest, Errors) {
  struct Case {
    std::string json;
    std::string want;  // the reason part of the parse error
  } cases[] = {
      {R"({"ids":[1]})", "expected string"},
      {R"({"ids":"abc"})", "expected array"},
      {R"({"authors":[null]})", "expected string"},
      {R"({"kinds":["x"]})", "expected integer"},
      {R"({"kinds":1})", "expected array"},
      {R"({"kinds":[1.5]})", "expected integer"},
      {R"({"limit":1.5})", "expected integer"},
      {R"({"limit":"5"})", "expected integer"},
      {R"({"since":true})", "expected integer"},
      {R"({"until":{}})", "expected integer"},
      {R"({"since":9223372036854775808})",
       "since must be an integer from -9007199254740991 to 9007199254740991"},
      {R"({"until":9007199254740992})",
       "until must be an integer from -9007199254740991 to 9007199254740991"},
      {R"({"since":-9007199254740992})",
       "since must be an integer from -9007199254740991 to 9007199254740991"},
      {R"({"kinds":[1,65536]})", "kind must be an integer from 0 to 65535"},
      {R"({"kinds":[-1]})", "kind must be an integer from 0 to 65535"},
      {R"({"kinds":[-9223372036854775809]})", "kind must be an integer from 0 to 65535"},
      {R"({"search":5})", "expected string"},
      {R"({"#e":[1]})", "expected string"},
      {R"({"#e":"x"})", "expected array"},
      {"[]", "expected object"},
      {"5", "expected object"},
      {"", "empty input"},
      {R"({"kinds":[1])", ""},
      {R"({"kinds" [1]})", ""},
      {R"({"a":1} x)", ""},
  };
  for (const auto& c : cases) {
    Filter f;
    auto st = UnmarshalJSON(f, c.json);
    ASSERT_FALSE(st.has_value()) << c.json;
    const std::string& text = st.error().Text();
    EXPECT_TRUE(text.starts_with("parse error: " + c.want)) << c.json << " -> " << text;
    EXPECT_NE(text.find(" near offset "), std::string::npos) << text;
  }
}

TEST(FilterReadTest, ErrorText) {
  Filter f;
  auto st = UnmarshalJSON(f, R"({"kinds":"x"})");
  ASSERT_FALSE(st);
  // The offset is that of the bad value: the brace, the quoted key and the colon take 1 + 7 + 1 =
  // 9 characters.
  EXPECT_EQ(st.error().Text(), R"(parse error: expected array near offset 9 of '"x"}')");
}

TEST(FilterWriteTest, KeyOrderAndConditions) {
  Filter f;
  f.ids = std::vector<ID>{idOf(0x01), idOf(0xfe)};
  f.kinds = std::vector<Kind>{0, 65535};
  f.authors = std::vector<PubKey>{pkOf(0xab)};
  // The writer puts out a negative time, though the reader refuses one, so this filter could not
  // be read back.
  f.since = -1;
  f.until = 200;
  f.limit = 10;
  f.search = "a\"<b>\n";
  // Inserted as "e" then "a" but expected as "#a" then "#e": tag keys are written in sorted order.
  // The empty list under "a" is written as well.
  f.tags = {{"e", {"x", "y"}}, {"a", {}}};
  EXPECT_EQ(MarshalJSON(f), R"({"ids":[")" + hexOf(0x01) + R"(",")" + hexOf(0xfe) +
                                R"("],"kinds":[0,65535],"authors":[")" + hexOf(0xab) +
                                R"("],"since":-1,"until":200,"limit":10,"search":"a\"<b>\n",)"
                                R"("#a":[],"#e":["x","y"]})");
  EXPECT_EQ(String(f), MarshalJSON(f));

  struct Case {
    Filter filter;
    std::string want;
  } cases[] = {
      {Filter{}, "{}"},
      {Filter{.ids = std::vector<ID>{},
              .kinds = std::vector<Kind>{},
              .authors = std::vector<PubKey>{}},
       "{}"},
      {Filter{.limitZero = true}, R"({"limit":0})"},
      {Filter{.limit = -2}, R"({"limit":-2})"},
      {Filter{.until = 5}, R"({"until":5})"},
      {Filter{.tags = {{"x\"\x01\xe2\x80\xa8", {"\t\xff"}}}},
       R"({"#x\"\u0001\u2028":["\t\ufffd"]})"},
  };
  for (const auto& c : cases) EXPECT_EQ(MarshalJSON(c.filter), c.want);
}

TEST(FilterCloneTest, DeepCopyKeepsAbsentAndEmptyApart) {
  Filter f;
  f.ids = std::vector<ID>{};
  f.authors = std::vector<PubKey>{pkOf(1)};
  f.tags = {{"e", {}}, {"t", {"x"}}};
  f.since = 3;
  f.limitZero = true;
  f.search = "s";
  Filter c = Clone(f);
  EXPECT_EQ(c, f);
  // An empty list must stay present in the copy: it matches nothing, while an absent one matches
  // anything.
  EXPECT_TRUE(c.ids.has_value());
  EXPECT_FALSE(c.kinds.has_value());
  // Growing lists in the copy must leave the original as it was; a clone that shared storage would
  // fail the checks below.
  c.authors->push_back(pkOf(2));
  c.tags["t"].push_back("y");
  c.tags["e"].push_back("z");
  EXPECT_EQ(f.authors->size(), 1u);
  EXPECT_EQ(f.tags["t"], std::vector<std::string>{"x"});
  EXPECT_TRUE(f.tags["e"].empty());
}

TEST(FilterLimitTest, TheoreticalLimit) {
  const std::string a = hexOf(0xa), b = hexOf(0xb);
  // Stands for "no bound" in the table.
  constexpr int64_t kMax = std::numeric_limits<int64_t>::max();
  struct Case {
    std::string json;
    int64_t want;
  } cases[] = {
      {R"({"authors":[")" + a + R"(",")" + b + R"("],"kinds":[0,3]})", 4},
      {R"({"authors":[")" + a + R"(",")" + b + R"("],"kinds":[10000,19999],"limit":1})", 4},
      {R"({"authors":[")" + a + R"("],"kinds":[30023],"#d":["x","y"]})", 2},
      {R"({"authors":[")" + a + R"(",")" + b + R"("],"kinds":[30023,30000],"#d":["x"]})", 4},
      {R"({"authors":[")" + a + R"("],"kinds":[30023],"#d":[]})", kMax},
      {R"({"authors":[")" + a + R"("],"kinds":[30023]})", kMax},
      {R"({"authors":[")" + a + R"("],"kinds":[30023,0],"#d":["x"],"limit":9})", 9},
      {R"({"authors":[")" + a + R"("],"kinds":[1]})", kMax},
      {R"({"authors":[")" + a + R"("],"kinds":[]})", 0},
      {R"({"kinds":[0]})", kMax},
      {R"({"ids":["x","y","z"],"limit":1})", 3},
      {R"({"ids":[],"limit":1})", 0},
      {R"({"limit":5})", 5},
      {R"({"limit":0})", 0},
      {R"({"limit":-1})", kMax},
      {"{}", kMax},
  };
  // Where each author has one event per kind, the bound is a product: two authors and two kinds
  // give 4, even with a limit of 1. Kind 30023 also multiplies by the "#d" values, so one author
  // with "x" and "y" gives 2, and without such values there is no bound. If one kind does not fit,
  // the limit decides, as in the row that gives 9. An id list counts its entries: three ids give
  // 3.
  for (const auto& c : cases) EXPECT_EQ(GetTheoreticalLimit(parse(c.json)), c.want) << c.json;
}

// Writing and reading back gives the same filter, except that empty ids,
// kinds and authors lists come back absent.
class RandomFilters {
 public:
  // One engine serves all draws, so a filter depends on the seed and on each draw made before it.
  explicit RandomFilters(uint32_t seed) : rng_(seed) {}

  // Builds a filter that the reader would accept, so a failed round trip points to the reader or
  // the writer and not to the data.
  Filter Next() {
    Filter f;
    f.ids = maybeList<ID>([&] { return randomBytes<ID>(); });
    f.kinds = maybeList<Kind>([&] { return static_cast<Kind>(below(65536)); });
    f.authors = maybeList<PubKey>([&] { return randomBytes<PubKey>(); });
    size_t tagCount = below(4);
    for (size_t i = 0; i < tagCount; ++i) {
      std::vector<std::string> values(below(4));
      for (auto& v : values) v = text(below(6));
      // The name has at least one piece, because the reader skips a bare "#" key. Two rounds may
      // draw the same name; the later list then replaces the earlier one.
      f.tags.insert_or_assign(text(1 + below(4)), std::move(values));
    }
    if (below(2)) f.since = anyTime();
    if (below(2)) f.until = anyTime();
    switch (below(3)) {
      case 0:
        break;
      case 1:
        f.limitZero = true;
        break;
      case 2:
        f.limit = anyInt();
        // anyInt can return 0 as well, and the flag must then be set, as the reader sets it for a
        // written limit of 0.
        f.limitZero = f.limit == 0;
        break;
    }
    if (below(2)) f.search = text(below(10));
    return f;
  }

 private:
  size_t below(size_t n) { return std::uniform_int_distribution<size_t>(0, n - 1)(rng_); }
  int64_t anyTime() {
    switch (below(3)) {
      case 0:
        return std::uniform_int_distribution<int64_t>(0, 5)(rng_);
      case 1:
        // The ends of the range and their neighbours inside it.
        return below(2) ? kMaxTimestamp - static_cast<int64_t>(below(2))
                        : kMinTimestamp + static_cast<int64_t>(below(2));
      default:
        return std::uniform_int_distribution<int64_t>(kMinTimestamp, kMaxTimestamp)(rng_);
    }
  }

  // Limits may be negative, so this mixes values around zero, the two lowest 64-bit integers, and
  // the default distribution, which runs from 0 to the largest integer.
  int64_t anyInt() {
    switch (below(3)) {
      case 0:
        return std::uniform_int_distribution<int64_t>(-5, 5)(rng_);
      case 1:
        return std::numeric_limits<int64_t>::min() + static_cast<int64_t>(below(2));
      default:
        return std::uniform_int_distribution<int64_t>()(rng_);
    }
  }
  template <class T>
  T randomBytes() {
    T v;
    for (auto& b : v.bytes) b = static_cast<uint8_t>(below(256));
    return v;
  }
  // One time in three the list is absent; otherwise it has 0 to 3 elements. An empty list is
  // therefore common, which is the case that does not survive writing.
  template <class T, class Make>
  std::optional<std::vector<T>> maybeList(Make make) {
    if (below(3) == 0) return std::nullopt;
    std::vector<T> list(below(4));
    for (auto& x : list) x = make();
    return list;
  }
  // Valid UTF-8 drawn from pieces that exercise every escaping rule.
  std::string text(size_t pieces) {
    // Each piece is complete UTF-8, so joining them in any order stays valid and the writer has no
    // bytes to replace. The zero byte needs the counted constructor, since a plain literal would
    // end before it.
    static const std::vector<std::string> kPieces = {"a",
                                                     "Z",
                                                     "0",
                                                     " ",
                                                     "#",
                                                     "\"",
                                                     "\\",
                                                     "/",
                                                     "<",
                                                     ">",
                                                     "&",
                                                     std::string(1, '\0'),
                                                     "\x01",
                                                     "\x08",
                                                     "\t",
                                                     "\n",
                                                     "\x0c",
                                                     "\r",
                                                     "\x1f",
                                                     "\x7f",
                                                     "\xc3\xa9",
                                                     "\xe2\x82\xac",
                                                     "\xf0\x9f\x98\x80",
                                                     "\xe2\x80\xa8",
                                                     "\xe2\x80\xa9",
                                                     "\xef\xbf\xbd"};
    std::string s;
    for (size_t i = 0; i < pieces; ++i) s += kPieces[below(kPieces.size())];
    return s;
  }
  std::mt19937 rng_;
};

TEST(FilterRoundTripTest, WriteThenReadGivesTheSameFilter) {
  RandomFilters gen(20240607);
  for (int i = 0; i < 3000; ++i) {
    Filter f = gen.Next();
    std::string json = MarshalJSON(f);
    Filter back;
    auto st = UnmarshalJSON(back, json);
    ASSERT_TRUE(st.has_value()) << json << ": " << st.error().Text();
    // The expected result is the input with its empty id, kind and author lists made absent. Empty
    // tag lists are not touched, because they are written and read back.
    Filter want = f;
    if (want.ids && want.ids->empty()) want.ids.reset();
    if (want.kinds && want.kinds->empty()) want.kinds.reset();
    if (want.authors && want.authors->empty()) want.authors.reset();
    ASSERT_EQ(back, want) << json;
    // Writing the filter that was read must give the same text, so key order and escaping are
    // stable.
    ASSERT_EQ(MarshalJSON(back), json);
  }
}

}  // namespace
}  // namespace nostr
