/*
 * Sorts event kinds by number into storage classes and gives the known numbers names. The class
 * tests are plain range checks that also work at compile time, while IsKindInRange belongs before
 * them, at the point where a number from outside is still a wide integer and not yet a Kind. One
 * macro list holds the names and numbers together, and the constants are made by expanding it.
 * NamedKinds, Name and String are the run-time side, for listing named kinds and turning a kind
 * into text.
 */
#pragma once
// Kind classes and the named kinds.

#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "nostr/types.hpp"

namespace nostr {

// The four storage classes; 40000 and above belong to none.
constexpr bool IsRegular(Kind k) { return k >= 1 && k <= 9999 && k != 3; }
// Kinds 0 and 3 lie below 10000 but are replaceable, which is why IsRegular starts at 1 and leaves
// out 3. The four tests do not overlap and together cover 0 to 39999, so a change to one bound
// needs the matching change in its neighbour. For example, 9999 is regular, 10000 and 19999 are
// replaceable, and 20000 is ephemeral.
constexpr bool IsReplaceable(Kind k) { return k == 0 || k == 3 || (k >= 10000 && k <= 19999); }
// The class follows from the number alone, so a kind without a name is classified too: 20001 is
// ephemeral although the list below has no entry for it.
constexpr bool IsEphemeral(Kind k) { return k >= 20000 && k <= 29999; }
// The upper bound is needed because a Kind can hold larger numbers: 39999 is addressable, while
// for 40000 all four tests are false. Code that branches on the class therefore needs a path for
// "none of them".
constexpr bool IsAddressable(Kind k) { return k >= 30000 && k <= 39999; }

// Gives the kind as a plain 16-bit number, for places that want an integer type and not a Kind.
constexpr uint16_t Num(Kind k) { return k; }

// A kind read from outside (JSON, an "a" tag) must name a kind as it is:
// folding 65537 onto 1 would let a signature over one kind pass for another.
constexpr bool IsKindInRange(int64_t n) { return n >= 0 && n <= 65535; }
// The wording repeats the bounds tested in IsKindInRange, so the two must change together.
inline constexpr std::string_view kKindRangeReason = "kind must be an integer from 0 to 65535";

// Every named kind as X(Name, number), in ascending number order. The
// constants below are Kind<Name>.
#define NOSTR_NAMED_KINDS(X)         \
  X(ProfileMetadata, 0)              \
  X(TextNote, 1)                     \
  X(RecommendServer, 2)              \
  X(FollowList, 3)                   \
  X(EncryptedDirectMessage, 4)       \
  X(Deletion, 5)                     \
  X(Repost, 6)                       \
  X(Reaction, 7)                     \
  X(BadgeAward, 8)                   \
  X(SimpleGroupChatMessage, 9)       \
  X(SimpleGroupThreadedReply, 10)    \
  X(SimpleGroupThread, 11)           \
  X(SimpleGroupReply, 12)            \
  X(Seal, 13)                        \
  X(DirectMessage, 14)               \
  X(GenericRepost, 16)               \
  X(ReactionToWebsite, 17)           \
  X(ChannelCreation, 40)             \
  X(ChannelMetadata, 41)             \
  X(ChannelMessage, 42)              \
  X(ChannelHideMessage, 43)          \
  X(ChannelMuteUser, 44)             \
  X(Chess, 64)                       \
  X(MergeRequests, 818)              \
  X(Bid, 1021)                       \
  X(BidConfirmation, 1022)           \
  X(OpenTimestamps, 1040)            \
  X(GiftWrap, 1059)                  \
  X(FileMetadata, 1063)              \
  X(Comment, 1111)                   \
  X(LiveChatMessage, 1311)           \
  X(Patch, 1617)                     \
  X(Issue, 1621)                     \
  X(Reply, 1622)                     \
  X(StatusOpen, 1630)                \
  X(StatusApplied, 1631)             \
  X(StatusClosed, 1632)              \
  X(StatusDraft, 1633)               \
  X(ProblemTracker, 1971)            \
  X(Reporting, 1984)                 \
  X(Label, 1985)                     \
  X(RelayReviews, 1986)              \
  X(AIEmbeddings, 1987)              \
  X(Torrent, 2003)                   \
  X(TorrentComment, 2004)            \
  X(CoinjoinPool, 2022)              \
  X(CommunityPostApproval, 4550)     \
  X(JobFeedback, 7000)               \
  X(SimpleGroupPutUser, 9000)        \
  X(SimpleGroupRemoveUser, 9001)     \
  X(SimpleGroupEditMetadata, 9002)   \
  X(SimpleGroupDeleteEvent, 9005)    \
  X(SimpleGroupCreateGroup, 9007)    \
  X(SimpleGroupDeleteGroup, 9008)    \
  X(SimpleGroupCreateInvite, 9009)   \
  X(SimpleGroupJoinRequest, 9021)    \
  X(SimpleGroupLeaveRequest, 9022)   \
  X(ZapGoal, 9041)                   \
  X(NutZap, 9321)                    \
  X(TidalLogin, 9467)                \
  X(ZapRequest, 9734)                \
  X(Zap, 9735)                       \
  X(Highlights, 9802)                \
  X(MuteList, 10000)                 \
  X(PinList, 10001)                  \
  X(RelayListMetadata, 10002)        \
  X(BookmarkList, 10003)             \
  X(CommunityList, 10004)            \
  X(PublicChatList, 10005)           \
  X(BlockedRelayList, 10006)         \
  X(SearchRelayList, 10007)          \
  X(SimpleGroupList, 10009)          \
  X(InterestList, 10015)             \
  X(NutZapInfo, 10019)               \
  X(EmojiList, 10030)                \
  X(DMRelayList, 10050)              \
  X(UserServerList, 10063)           \
  X(FileStorageServerList, 10096)    \
  X(GoodWikiAuthorList, 10101)       \
  X(GoodWikiRelayList, 10102)        \
  X(NWCWalletInfo, 13194)            \
  X(LightningPubRPC, 21000)          \
  X(ClientAuthentication, 22242)     \
  X(NWCWalletRequest, 23194)         \
  X(NWCWalletResponse, 23195)        \
  X(NostrConnect, 24133)             \
  X(Blobs, 24242)                    \
  X(HTTPAuth, 27235)                 \
  X(CategorizedPeopleList, 30000)    \
  X(CategorizedBookmarksList, 30001) \
  X(RelaySets, 30002)                \
  X(BookmarkSets, 30003)             \
  X(CuratedSets, 30004)              \
  X(CuratedVideoSets, 30005)         \
  X(MuteSets, 30007)                 \
  X(ProfileBadges, 30008)            \
  X(BadgeDefinition, 30009)          \
  X(InterestSets, 30015)             \
  X(StallDefinition, 30017)          \
  X(ProductDefinition, 30018)        \
  X(MarketplaceUI, 30019)            \
  X(ProductSoldAsAuction, 30020)     \
  X(Article, 30023)                  \
  X(DraftArticle, 30024)             \
  X(EmojiSets, 30030)                \
  X(ModularArticleHeader, 30040)     \
  X(ModularArticleContent, 30041)    \
  X(ReleaseArtifactSets, 30063)      \
  X(ApplicationSpecificData, 30078)  \
  X(LiveEvent, 30311)                \
  X(UserStatuses, 30315)             \
  X(ClassifiedListing, 30402)        \
  X(DraftClassifiedListing, 30403)   \
  X(RepositoryAnnouncement, 30617)   \
  X(RepositoryState, 30618)          \
  X(WikiArticle, 30818)              \
  X(Redirects, 30819)                \
  X(Feed, 31890)                     \
  X(DateCalendarEvent, 31922)        \
  X(TimeCalendarEvent, 31923)        \
  X(Calendar, 31924)                 \
  X(CalendarEventRSVP, 31925)        \
  X(HandlerRecommendation, 31989)    \
  X(HandlerInformation, 31990)       \
  X(VideoEvent, 34235)               \
  X(ShortVideoEvent, 34236)          \
  X(VideoViewEvent, 34237)           \
  X(CommunityDefinition, 34550)      \
  X(SimpleGroupMetadata, 39000)      \
  X(SimpleGroupAdmins, 39001)        \
  X(SimpleGroupMembers, 39002)       \
  X(SimpleGroupRoles, 39003)

// Pastes the name onto "Kind": X(TextNote, 1) becomes inline constexpr Kind KindTextNote = 1. The
// semicolon is part of this macro because the list puts nothing between its entries. Two entries
// with the same name would fail to compile here, but two names with the same number would not, so
// a new entry's number has to be checked by hand.
#define NOSTR_KIND_CONSTANT(name, num) inline constexpr Kind Kind##name = num;
// Only the helper macro is undefined afterwards. NOSTR_NAMED_KINDS stays defined for every file
// that includes this header, so it can be expanded again with a different X. An entry added at the
// end of the list needs a backslash on the line that was last before it, or the macro ends too
// early.
NOSTR_NAMED_KINDS(NOSTR_KIND_CONSTANT)
#undef NOSTR_KIND_CONSTANT

struct NamedKind {
  // The fields stand in the opposite order to the arguments of X(Name, number), so a table built
  // from the list has to swap them: X(TextNote, 1) corresponds to {1, "TextNote"}. The name is a
  // view and owns nothing, so it must refer to text that outlives the entry, such as a string
  // literal.
  Kind kind;
  std::string_view name;
};

// All named kinds in ascending order of number.
std::span<const NamedKind> NamedKinds();

// The name without the "Kind" prefix ("TextNote"), or "unknown".
std::string_view Name(Kind k);

// "kind::" name "<" number ">", e.g. "kind::TextNote<1>", "kind::unknown<5000>".
std::string String(Kind k);

}  // namespace nostr
