// SPDX-License-Identifier: MIT
// The index file's bytes as format.h reads and writes them: the header page
// at its extremes and damaged, the key limit, and the salvage's leaf scan
// over pages damaged in every field it reads.
#include "btree/format.h"

#include <gtest/gtest.h>

#include <array>
#include <cstdint>
#include <limits>
#include <string>
#include <utility>
#include <vector>

namespace {

using Page = std::array<unsigned char, 512>;

// The defaulted comparison lets whole vectors of entries be compared with EXPECT_EQ.
struct Seen {
  std::string key;
  int32_t address;
  bool operator==(const Seen&) const = default;
};

// The entries leaf_scan gives for a page, and its result.
std::pair<int, std::vector<Seen>> scan(const Page& page, int page_size = 512) {
  std::vector<Seen> seen;
  const int r = leaf_scan(page.data(), page_size, [&](const unsigned char* key, int length, int32_t address) {
    // The key comes as a pointer and a length, so the string is built from both and does not rely
    // on a closing zero byte.
    seen.push_back({std::string(reinterpret_cast<const char*>(key), static_cast<size_t>(length)), address});
  });
  return {r, seen};
}

// A leaf of 512 bytes with keys "k0", "k1", ... at addresses 100, 101, ...
Page leaf(int count) {
  Page p{};
  put32(p.data(), NODE_LEAF_MARK);
  put16(p.data() + 12, static_cast<int16_t>(count));
  // Keys are packed down from the end of the page, last key first, while the slots grow up from
  // the header. For three keys, k2 lands at 510, k1 at 508 and k0 at 506.
  int at = 512;
  for (int i = count - 1; i >= 0; --i) {
    const std::string k = "k" + std::to_string(i);
    at -= static_cast<int>(k.size());
    std::copy(k.begin(), k.end(), p.begin() + at);
    unsigned char* slot = p.data() + kNodeHeader + i * kLeafSlot;
    put16(slot, static_cast<int16_t>(at));
    put16(slot + 2, static_cast<int16_t>(k.size()));
    put32(slot + 4, 100 + i);
  }
  // Bytes 14-15 take the offset of the lowest key, 506 for three keys, or 512 when there are none.
  put16(p.data() + 14, static_cast<int16_t>(at));
  return p;
}

}  // namespace

TEST(Format, HeaderRoundTripsAtItsExtremesAndTheCheckWordCatchesAFlip) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  // The rows are an empty tree, small values, the largest value of each field, and -1 throughout,
  // which shows that signs survive the round trip.
  for (const BtHeader& h :
       {BtHeader{512, 0, 0, 0, 0, 0, 0}, BtHeader{kHeaderBytes, 1, 1, 1, 1, 0, 1},
        BtHeader{INT16_MAX, kMax, kMax, kMax, kMax, kMax, INT16_MAX}, BtHeader{-1, -1, -1, -1, -1, -1, -1}}) {
    std::array<unsigned char, kHeaderBytes> bytes{};
    header_encode(h, bytes.data());
    EXPECT_TRUE(header_check_ok(bytes.data()));
    const BtHeader back = header_decode(bytes.data());
    EXPECT_EQ(back.page_size, h.page_size);
    EXPECT_EQ(header_page_size(bytes.data()), h.page_size);
    EXPECT_EQ(back.root, h.root);
    EXPECT_EQ(back.highest, h.highest);
    EXPECT_EQ(back.first_leaf, h.first_leaf);
    EXPECT_EQ(back.last_leaf, h.last_leaf);
    EXPECT_EQ(back.free_head, h.free_head);
    EXPECT_EQ(back.height, h.height);
    // A step of 7 touches each of the 24 bytes at least once and, as 7 and 8 share no factor, each
    // bit position within a byte as well.
    for (int bit = 0; bit < 24 * 8; bit += 7) {  // any one bit of the fields
      // Each flip starts from a fresh copy, so exactly one bit differs.
      auto flipped = bytes;
      flipped[bit / 8] ^= static_cast<unsigned char>(1u << (bit % 8));
      EXPECT_FALSE(header_check_ok(flipped.data())) << bit;
    }
  }
}

TEST(Format, PageSizesTheHeaderMarkAndKeysNeed) {
  EXPECT_FALSE(page_size_holds_header(kHeaderBytes - 1));
  EXPECT_TRUE(page_size_holds_header(kHeaderBytes));
  EXPECT_FALSE(page_size_holds_mark(kHeaderMarkBytes - 1));
  EXPECT_TRUE(page_size_holds_mark(kHeaderMarkBytes));
  // The longest key is the one an empty branch takes with its one slot.
  EXPECT_EQ(key_limit(512), 512 - kNodeHeader - kBranchSlot);
  // The literal pins the sizes themselves: header and branch slot must add up to 28 bytes. The
  // line above would still hold if either constant changed.
  EXPECT_EQ(key_limit(512), 484);
}

TEST(Format, SalvageTrustsOnlyThePageSizesFilesAreMadeWith) {
  struct Case {
    int16_t field;
    int expected;
  };
  // The sizes kept are powers of two from 64 to 16384; the rest fall back to 512. 32 is a power of
  // two but too small, 100 and 1025 are none, and -32768 has the bits of an unsigned 32768.
  for (Case c : {Case{512, 512}, Case{64, 64}, Case{16384, 16384}, Case{4096, 4096}, Case{32, 512},
                 Case{100, 512}, Case{0, 512}, Case{-512, 512}, Case{-32768, 512}, Case{1024 + 1, 512}}) {
    unsigned char h[2];
    put16(h, c.field);
    EXPECT_EQ(salvage_page_size(h), c.expected) << c.field;
  }
}

TEST(Format, LeafScanGivesEveryWholeEntry) {
  // Entries are expected in slot order, which is also key order here.
  const auto [r, seen] = scan(leaf(3));
  EXPECT_EQ(r, 3);
  EXPECT_EQ(seen, (std::vector<Seen>{{"k0", 100}, {"k1", 101}, {"k2", 102}}));
  // An empty leaf gives 0, distinct from the -1 of a page that is refused.
  EXPECT_EQ(scan(leaf(0)).first, 0);
}

TEST(Format, LeafScanSkipsWhatDamageMadeUnreadable) {
  struct Case {
    const char* what;
    void (*damage)(Page&);
    // The scan's result is the page's entry count, even when some entries are skipped, or -1 when
    // the page is refused as a whole.
    int result;
    std::vector<Seen> seen;
  };
  const std::vector<Seen> all{{"k0", 100}, {"k1", 101}, {"k2", 102}};
  // Slots take 8 bytes: slot 0 starts at kNodeHeader, slot 1 at +8, slot 2 at +16, with the key's
  // offset first and its length 2 bytes on, so +18 is the length of k2. With a header of 16 bytes,
  // 62 slots end exactly at 512 and 63 would need 520. Offset 20 falls among the slots, and a
  // length of 100 from offset 506 runs past the page.
  const Case cases[] = {
      {"a branch", [](Page& p) { put32(p.data(), 7); }, -1, {}},
      {"a free page", [](Page& p) { put32(p.data(), 0); }, -1, {}},
      {"a negative count", [](Page& p) { put16(p.data() + 12, -1); }, -1, {}},
      {"a count past the page", [](Page& p) { put16(p.data() + 12, 63); }, -1, {}},
      {"slots that fill the page, every key among them", [](Page& p) { put16(p.data() + 12, 62); }, 62, {}},
      {"a key inside the slots", [](Page& p) { put16(p.data() + kNodeHeader, 20); }, 3, {all[1], all[2]}},
      {"a key past the page", [](Page& p) { put16(p.data() + kNodeHeader + 2, 100); }, 3, {all[1], all[2]}},
      {"an offset past 32767", [](Page& p) { put16(p.data() + kNodeHeader + 8, -2); }, 3, {all[0], all[2]}},
      {"a length past 32767", [](Page& p) { put16(p.data() + kNodeHeader + 10, -1); }, 3, {all[0], all[2]}},
      {"an empty key", [](Page& p) { put16(p.data() + kNodeHeader + 18, 0); }, 3, {all[0], all[1]}},
  };
  for (const Case& c : cases) {
    // A new leaf for each case keeps one damage from reaching the next.
    Page p = leaf(3);
    c.damage(p);
    const auto [r, seen] = scan(p);
    EXPECT_EQ(r, c.result) << c.what;
    EXPECT_EQ(seen, c.seen) << c.what;
  }
}

TEST(Format, LeafScanReadsOnlyItsPageSize) {
  // The same leaf seen as a page of 256 bytes: its keys lie past the end.
  const auto [r, seen] = scan(leaf(3), 256);
  // The three slots end at byte 40, well inside 256, so the count is still accepted.
  EXPECT_EQ(r, 3);
  // The keys at 506 to 511 do exist in the array, so a scan that ignored the page size would find
  // them and fail here.
  EXPECT_TRUE(seen.empty());
}
