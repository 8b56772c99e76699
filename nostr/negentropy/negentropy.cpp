// One reconciliation step: decode a message range by range, compare each
// range with the own items it covers, and write the reply.
//
// Invariants while a message is processed:
// - begin is the index of the first own item not covered by the ranges read
//   so far; ranges start where the previous one ended.
// - Bounds read never decrease (a message that tries is refused), so the
//   bounds written, which are read bounds or own item bounds between them,
//   never decrease either and their deltas stay positive.
// - Skipped ranges are not written at once: pendingSkip stands for one Skip
//   range ending at prevBound, written only when a later range needs output.
// - With a frame size limit, the reply stays below it by kFrameSizeMargin:
//   a range whose output would pass that line is replaced by one closing
//   range (InfiniteBound, Fingerprint) and the rest of the message is left.
//   That range starts where the written ranges end (covered), skipped
//   ranges not yet written and the dropped range included, and so does its
//   fingerprint: one that left the dropped range out would match a client
//   lacking exactly those items, which would then never learn of them.

#include "nostr/negentropy/negentropy.hpp"

#include <algorithm>
#include <cstdio>
#include <cstdlib>

#include <fmt/core.h>

#include "nostr/hex.hpp"
#include "nostr/negentropy/encoding.hpp"

namespace nostr::negentropy {
namespace {

// Initial room: a reply, one range's output, the ids of an id list.
constexpr size_t kReplyReserve = 5000;
constexpr size_t kRangeReserve = 100;
constexpr size_t kIdListReserve = 3200;
// Ranges with fewer own items go out as an id list, larger ones as buckets.
constexpr size_t kIdListThreshold = 32;
constexpr size_t kBuckets = 16;

void appendBytes(std::string& out, std::span<const uint8_t> bytes) {
  out.append(reinterpret_cast<const char*>(bytes.data()), bytes.size());
}

// The shortest bound above item prev and not above item curr.
Bound minimalBound(const Bound& prev, const Bound& curr) {
  if (prev.timestamp != curr.timestamp) return Bound{curr.timestamp, 0, {}};
  size_t shared = 0;
  while (shared < kIDSize - 1 && prev.prefix[shared] == curr.prefix[shared]) ++shared;
  Bound b{curr.timestamp, static_cast<uint8_t>(shared + 1), {}};
  std::copy_n(curr.prefix.begin(), shared + 1, b.prefix.begin());
  return b;
}

// Describes own items [lower, upper) up to upperBound.
void splitRange(Storage& storage, size_t lower, size_t upper, const Bound& upperBound,
                std::string& out, Timestamp& lastWritten) {
  const size_t n = upper - lower;
  if (n < kIdListThreshold) {
    WriteBound(out, lastWritten, upperBound);
    WriteVarint(out, static_cast<uint64_t>(Mode::IdList));
    WriteVarint(out, n);
    storage.Range(lower, upper, [&](size_t, const Item& item) {
      appendBytes(out, item.id.bytes);
      return true;
    });
    return;
  }
  const size_t per = n / kBuckets, extra = n % kBuckets;
  size_t at = lower;
  for (size_t i = 0; i < kBuckets; ++i) {
    const size_t size = per + (i < extra ? 1 : 0);
    const FingerprintBytes fp = storage.Fingerprint(at, at + size);
    at += size;
    const Bound bound = i == kBuckets - 1
                            ? upperBound
                            : minimalBound(storage.GetBound(at - 1), storage.GetBound(at));
    WriteBound(out, lastWritten, bound);
    WriteVarint(out, static_cast<uint64_t>(Mode::Fingerprint));
    appendBytes(out, fp);
  }
}

}  // namespace

Negentropy::Negentropy(Storage& storage, uint64_t frameSizeLimit)
    : storage_(storage), frameSizeLimit_(frameSizeLimit) {
  if (frameSizeLimit != 0 && frameSizeLimit < kMinFrameSizeLimit) {
    std::fprintf(stderr, "frameSizeLimit can't be smaller than %llu, was %llu\n",
                 static_cast<unsigned long long>(kMinFrameSizeLimit),
                 static_cast<unsigned long long>(frameSizeLimit));
    std::abort();
  }
}

std::string Negentropy::Start() {
  initialized_ = true;
  isClient_ = true;
  std::string out;
  out.reserve(kReplyReserve);
  out.push_back(static_cast<char>(kProtocolVersion));
  Timestamp lastWritten = 0;
  splitRange(storage_, 0, storage_.Size(), InfiniteBound, out, lastWritten);
  return HexEncodeToString(std::span(reinterpret_cast<const uint8_t*>(out.data()), out.size()));
}

base::Result<std::string> Negentropy::Reconcile(std::string_view message) {
  return reconcile(message, nullptr, nullptr);
}

base::Result<std::string> Negentropy::Reconcile(std::string_view message, std::vector<ID>* haves,
                                                std::vector<ID>* haveNots) {
  return reconcile(message, haves, haveNots);
}

base::Result<std::string> Negentropy::reconcile(std::string_view message, std::vector<ID>* haves,
                                                std::vector<ID>* haveNots) {
  initialized_ = true;
  auto bytes = HexDecodeString(message);
  if (!bytes) return base::Fail(bytes.error());
  Reader in(*bytes);

  std::string reply;
  reply.reserve(kReplyReserve);
  reply.push_back(static_cast<char>(kProtocolVersion));

  auto version = in.Byte();
  if (!version) return base::Fail(base::Wrap("failed to read pv: ", version.error()));
  if (*version != kProtocolVersion) {
    if (isClient_)
      return base::Fail(fmt::format("unsupported negentropy protocol version {}", *version));
    return HexEncodeToString(
        std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
  }

  // The reply stays at or below this many bytes (no limit when 0).
  const uint64_t budget = frameSizeLimit_ == 0 ? 0 : frameSizeLimit_ - kFrameSizeMargin;
  auto overBudget = [&](size_t size) { return budget != 0 && size > budget; };

  Timestamp lastRead = 0, lastWritten = 0;
  size_t begin = 0;
  // Own items before this index lie in ranges the reply has written; a cut
  // reply's closing range starts here.
  size_t covered = 0;
  bool pendingSkip = false;
  Bound prevBound;  // timestamp 0, empty prefix: no readable bound lies before it
  std::string out;
  out.reserve(kRangeReserve);
  std::vector<ID> theirs;
  std::string ids;

  while (!in.Empty()) {
    out.clear();
    auto bound = in.ReadBound(lastRead);
    if (!bound) return base::Fail(base::Wrap("failed to decode bound: ", bound.error()));
    if (BoundLess(*bound, prevBound))
      return base::Fail(fmt::format("bounds out of order: {} after {}", negentropy::String(*bound),
                                    negentropy::String(prevBound)));
    auto mode = in.Varint();
    if (!mode) return base::Fail(base::Wrap("failed to decode mode: ", mode.error()));

    Bound rangeBound = *bound;
    size_t upper = storage_.FindLowerBound(begin, storage_.Size(), rangeBound);
    bool skipped = false;
    auto flushSkip = [&] {
      if (!pendingSkip) return;
      WriteBound(out, lastWritten, prevBound);
      WriteVarint(out, static_cast<uint64_t>(Mode::Skip));
      pendingSkip = false;
    };

    switch (*mode) {
      case static_cast<uint64_t>(Mode::Skip):
        skipped = true;
        break;

      case static_cast<uint64_t>(Mode::Fingerprint): {
        FingerprintBytes fp;
        if (auto st = in.Bytes(fp); !st)
          return base::Fail(base::Wrap("failed to read fingerprint: ", st.error()));
        if (fp == storage_.Fingerprint(begin, upper)) {
          skipped = true;
        } else {
          flushSkip();
          splitRange(storage_, begin, upper, rangeBound, out, lastWritten);
        }
        break;
      }

      case static_cast<uint64_t>(Mode::IdList): {
        auto count = in.Varint();
        if (!count)
          return base::Fail(base::Wrap("failed to decode number of ids: ", count.error()));
        // No room is reserved from the count: the message bounds the list.
        theirs.clear();
        for (uint64_t i = 0; i < *count; ++i) {
          ID id;
          if (auto st = in.Bytes(id.bytes); !st)
            return base::Fail(base::Wrap(
                fmt::format("failed to read id (#{}/{}) in list: ", i, *count), st.error()));
          theirs.push_back(id);
        }
        // A sorted list rather than a hash set: the peer chooses the ids.
        std::sort(theirs.begin(), theirs.end());
        theirs.erase(std::unique(theirs.begin(), theirs.end()), theirs.end());
        std::vector<bool> matched(theirs.size());
        storage_.Range(begin, upper, [&](size_t, const Item& item) {
          auto it = std::lower_bound(theirs.begin(), theirs.end(), item.id);
          if (it != theirs.end() && *it == item.id)
            matched[static_cast<size_t>(it - theirs.begin())] = true;
          else if (isClient_ && haves != nullptr)
            haves->push_back(item.id);
          return true;
        });

        if (isClient_ && haveNots != nullptr) {
          for (size_t i = 0; i < theirs.size(); ++i)
            if (!matched[i]) haveNots->push_back(theirs[i]);
          skipped = true;
          break;
        }

        flushSkip();
        ids.clear();
        ids.reserve(kIdListReserve);
        size_t end = upper;
        Bound endBound = rangeBound;
        storage_.Range(begin, upper, [&](size_t index, const Item& item) {
          if (overBudget(reply.size() + out.size() + ids.size())) {
            end = index;
            endBound = Bound::Of(item);
            return false;
          }
          appendBytes(ids, item.id.bytes);
          return true;
        });
        WriteBound(out, lastWritten, endBound);
        WriteVarint(out, static_cast<uint64_t>(Mode::IdList));
        WriteVarint(out, ids.size() / kIDSize);
        out += ids;
        upper = end;
        rangeBound = endBound;
        reply += out;
        out.clear();
        covered = upper;
        break;
      }

      default:
        return base::Fail(fmt::format("unexpected mode {}", *mode));
    }

    if (overBudget(reply.size() + out.size())) {
      WriteBound(reply, lastWritten, InfiniteBound);
      WriteVarint(reply, static_cast<uint64_t>(Mode::Fingerprint));
      appendBytes(reply, storage_.Fingerprint(covered, storage_.Size()));
      break;
    }
    if (!out.empty()) covered = upper;
    reply += out;
    begin = upper;
    prevBound = rangeBound;
    pendingSkip = skipped;
  }

  if (isClient_ && reply.size() == 1) return std::string();
  return HexEncodeToString(std::span(reinterpret_cast<const uint8_t*>(reply.data()), reply.size()));
}

std::string Negentropy::String() const {
  const char* role = !initialized_ ? "uninitialized" : isClient_ ? "client" : "server";
  return fmt::format("<Negentropy {} with {} items>", role, storage_.Size());
}

}  // namespace nostr::negentropy
