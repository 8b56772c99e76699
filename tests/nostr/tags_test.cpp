/*
 * Fixes the matching rules of the tag helpers on small hand-written tag lists. Find,
 * FindWithValue, FindAll and ContainsAny pass over a tag that has a name but no value, while Has
 * is content with the name. Single lookups return the first match as a whole tag, or an empty tag
 * when there is none.
 */
#include "nostr/tags.hpp"

#include <ranges>
#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace nostr {
namespace {

// Stops the build if TagsNamed can no longer be iterated more than once.
static_assert(std::ranges::forward_range<TagsNamed>);

TEST(TagsTest, FindSkipsTagsWithoutValue) {
  Tags tags{{"p"}, {"p", "abc"}, {"p", "def"}};
  EXPECT_EQ(Find(tags, "p"), (Tag{"p", "abc"}));
  EXPECT_TRUE(Find(tags, "e").empty());
  EXPECT_TRUE(Find(Tags{{"p"}}, "p").empty());
  // A tag without elements has no name at all, so it does not match the empty name either. Reading
  // its first element unchecked would be out of bounds.
  EXPECT_TRUE(Find(Tags{{}}, "").empty());
}

TEST(TagsTest, ComparisonsAreExactBytes) {
  Tags tags{{"P", "abc"}, {"p ", "abc"}, {"pp", "abc"}};
  EXPECT_TRUE(Find(tags, "p").empty());
  EXPECT_FALSE(Has(tags, "p"));
  EXPECT_TRUE(FindWithValue(Tags{{"e", "ABC"}, {"e", "abc "}}, "e", "abc").empty());
}

TEST(TagsTest, FindWithValue) {
  Tags tags{{"e", "a"}, {"e"}, {"e", "b", "relay"}, {"e", "b"}};
  // Two tags fit. The earlier one is returned, with its third element.
  EXPECT_EQ(FindWithValue(tags, "e", "b"), (Tag{"e", "b", "relay"}));
  EXPECT_TRUE(FindWithValue(tags, "e", "c").empty());
  EXPECT_TRUE(FindWithValue(tags, "p", "a").empty());
}

TEST(TagsTest, FindAllYieldsMatchesInOrderAndStopsEarly) {
  // The bare {"t"} and the empty tag lie between matches, so the iterator has to step over them in
  // the middle of the walk and not just at its start.
  Tags tags{{"t", "1"}, {"t"}, {"x", "2"}, {"t", "3", "extra"}, {}, {"t", "4"}};
  std::vector<std::string> seen;
  for (const Tag& t : FindAll(tags, "t")) seen.push_back(t[1]);
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3", "4"}));

  seen.clear();
  for (const Tag& t : FindAll(tags, "t")) {
    seen.push_back(t[1]);
    if (seen.size() == 2) break;
  }
  EXPECT_EQ(seen, (std::vector<std::string>{"1", "3"}));

  auto none = FindAll(tags, "q");
  EXPECT_EQ(none.begin(), none.end());
  const Tags noTags;
  auto empty = FindAll(noTags, "t");
  EXPECT_EQ(empty.begin(), empty.end());
  auto firstTwo = FindAll(tags, "t") | std::views::take(2);
  EXPECT_EQ(std::ranges::distance(firstTwo), 2);
}

TEST(TagsTest, GetD) {
  // GetD gives an empty text both for a missing tag and for an empty value. A bare {"d"} does not
  // end the search: with {"d", "z"} after it the answer is "z".
  struct Case {
    Tags tags;
    std::string_view want;
  } cases[] = {
      {{{"d", ""}}, ""},          {{{"d"}}, ""},
      {{{"d"}, {"d", "z"}}, "z"}, {{{"d", "x"}, {"d", "y"}}, "x"},
      {{{"D", "x"}}, ""},         {{}, ""},
  };
  for (const auto& c : cases) EXPECT_EQ(GetD(c.tags), c.want);
}

TEST(TagsTest, HasCountsNameAlone) {
  EXPECT_TRUE(Has(Tags{{"p"}}, "p"));
  EXPECT_TRUE(Has(Tags{{"-"}}, "-"));
  EXPECT_FALSE(Has(Tags{{}}, ""));
  EXPECT_TRUE(Has(Tags{{""}}, ""));
  EXPECT_FALSE(Has(Tags{}, "p"));
}

TEST(TagsTest, ContainsAny) {
  std::vector<std::string> ab{"a", "b"};
  std::vector<std::string> none;
  struct Case {
    Tags tags;
    // This is a reference, so ab and none have to be declared before the table and outlive it.
    const std::vector<std::string>& values;
    bool want;
  } cases[] = {
      {{{"t", "b", "extra"}}, ab, true},    {{{"T", "b"}}, ab, false},   {{{"t"}}, ab, false},
      {{{"t", "c"}, {"t", "a"}}, ab, true}, {{{"t", "a"}}, none, false}, {{{"t", "A"}}, ab, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ContainsAny(c.tags, "t", c.values), c.want);
  EXPECT_TRUE(ContainsAny(Tags{{"t", "b"}}, "t", {"a", "b"}));
  EXPECT_FALSE(ContainsAny(Tags{{"t", "b"}}, "t", {}));
}

}  // namespace
}  // namespace nostr
