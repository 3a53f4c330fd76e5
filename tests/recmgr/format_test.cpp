// SPDX-License-Identifier: MIT
// The data file's format module: the header, the block walk and its damage,
// the keys of the index file, byte for byte; and the damage funnel.
#include "recmgr/format.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "common/bytes.h"
#include "platform/file.h"
#include "platform/memfs.h"
#include "recmgr/internal.h"

namespace {

std::string word(int v) {
  unsigned char b[2];
  put16(b, static_cast<int16_t>(v));
  return std::string(reinterpret_cast<const char*>(b), 2);
}

std::string bytes_of(const unsigned char* p, size_t n) {
  return std::string(reinterpret_cast<const char*>(p), n);
}

TEST(Format, HeaderImageIsNThenFThenTheNames) {
  const std::string h = fmt_header_image({"NAME", "TEXT"});
  EXPECT_EQ(h, word(10) + word(2) + std::string("NAME\0TEXT\0", 10));
  const FmtHeader d = fmt_header_decode(reinterpret_cast<const unsigned char*>(h.data()));
  EXPECT_EQ(d.name_size, 10);
  EXPECT_EQ(d.field_count, 2);
  EXPECT_TRUE(fmt_header_fits(d, static_cast<int32_t>(h.size())));
  EXPECT_EQ(fmt_header_image({}), word(0) + word(0));
}

TEST(Format, HeaderFitsOnlyWhenNAndFCanBeRight) {
  struct Case {
    int16_t n, f;
    int32_t end;
    bool fits;
  } cases[] = {
      {10, 2, 14, true}, {10, 2, 13, false}, {-1, 2, 100, false},     {10, -1, 100, false},
      {0, 0, 4, true},   {10, 2, -1, false}, {32767, 1, 32771, true},
  };
  for (const Case& c : cases)
    EXPECT_EQ(fmt_header_fits({c.n, c.f}, c.end), c.fits) << c.n << " " << c.f << " " << c.end;
}

TEST(Format, HeaderNamesPastTheBlockAreEmpty) {
  struct Case {
    std::string block;
    int16_t count;
    std::vector<std::string> names;
  } cases[] = {
      {std::string("A\0BB\0", 5), 2, {"A", "BB"}}, {std::string("A\0BB\0", 5), 3, {"A", "BB", ""}},
      {std::string("A\0BB", 4), 2, {"A", "BB"}},  // no last NUL: the block's end ends it
      {std::string("A\0BB\0", 5), 1, {"A"}},       {"", 2, {"", ""}},
  };
  for (const Case& c : cases) {
    std::vector<std::string> got;
    for (std::string_view v : fmt_header_names(c.block, c.count)) got.emplace_back(v);
    EXPECT_EQ(got, c.names) << c.count;
  }
}

// The blocks of a file as the walk reports them: "offset:word:damage".
std::vector<std::string> walk(const FmtFile& file, int32_t first, int32_t* stopped) {
  std::vector<std::string> out;
  *stopped = fmt_walk(file, first, [&](const FmtBlock& b) {
    out.push_back(std::to_string(b.offset) + ":" + std::to_string(b.word) + ":" +
                  std::to_string(static_cast<int>(b.damage)));
  });
  return out;
}

TEST(Format, WalkReportsDamageByOffset) {
  const std::string head = fmt_header_image({"F"});  // 6 bytes
  struct Case {
    std::string blocks;
    std::vector<std::string> seen;
    int32_t stopped;
  } cases[] = {
      {word(2) + "a" + '\0' + word(-3) + "???", {"6:2:0", "10:-3:0"}, 15},
      {word(2) + "a" + '\0' + word(0) + "zz", {"6:2:0", "10:0:2"}, 10},          // DBE: length word 0
      {word(2) + "a" + '\0' + word(30000) + "xx", {"6:2:0", "10:30000:3"}, 10},  // past the end
      {word(2) + "a" + '\0' + "x", {"6:2:0", "10:0:1"}, 10},                     // one stray byte
      {word(-32768) + std::string(32768, '?'), {"6:-32768:0"}, 6 + 2 + 32768},   // the size a word can say
      {"", {}, 6},
  };
  for (const Case& c : cases) {
    const std::string file = head + c.blocks;
    int32_t stopped = 0;
    EXPECT_EQ(walk(FmtFile::of(file), 6, &stopped), c.seen);
    EXPECT_EQ(stopped, c.stopped);
  }
}

// The walk by handle, through the platform layer, finds what the walk in
// memory finds; an unreadable length word sets DBE_DATA_IO.
TEST(Format, WalkByHandleMatchesWalkInMemory) {
  pf_memfs_enable(true);
  pf_memfs_clear();
  const std::string file = fmt_header_image({"F"}) + word(2) + "a" + '\0' + word(-1) + "?" + word(9) + "x";
  pf_memfs_put("W.DB", file);
  int fd = pf_open("W.DB");
  ASSERT_GE(fd, 0);
  int32_t a = 0, b = 0;
  db_errno = 0;
  EXPECT_EQ(walk(FmtFile::by_handle(static_cast<int16_t>(fd), static_cast<int32_t>(file.size())), 6, &a),
            walk(FmtFile::of(file), 6, &b));
  EXPECT_EQ(a, b);
  int16_t w = 1;
  EXPECT_EQ(len_read(static_cast<int16_t>(fd), static_cast<int32_t>(file.size()) - 1, &w), -1);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  EXPECT_EQ(w, 0);
  pf_close(fd);
  pf_memfs_clear();
  pf_memfs_enable(false);
}

TEST(Format, AfterRefusesToPassTheLargestOffset) {
  FmtBlock b;
  b.offset = INT32_MAX - 3;
  b.size = 2;
  EXPECT_EQ(b.after(), -1);
  b.size = 1;
  EXPECT_EQ(b.after(), INT32_MAX);
}

TEST(Format, RecordPlausibleAndItsValues) {
  struct Case {
    std::string body;
    int32_t fields;
    bool plausible;
    size_t values;
  } cases[] = {
      {std::string("a\0b\0", 4), 2, true, 2},
      {std::string("a\0b\0~~", 6), 2, true, 2},    // kMaxSlack bytes of slack
      {std::string("a\0b\0~~~", 7), 2, false, 2},  // one too many
      {std::string("a\0b\0", 4), 3, false, 2},     // fewer fields than the header says
      {std::string("a\0bcd", 5), 2, false, 2},     // the last field without its NUL
      {std::string("a\0b\0c\0", 6), 2, true, 2},   // a third field in the slack is slack
      {std::string("a\0b\0cc\0", 7), 2, false, 2},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(fmt_record_plausible(c.body, c.fields), c.plausible) << c.body.size() << " " << c.fields;
    EXPECT_EQ(fmt_record_values(c.body, c.fields).size(), c.values);
  }
  const auto v = fmt_record_values(std::string_view("ab\0cd", 5), 3);
  ASSERT_EQ(v.size(), 2u);
  EXPECT_EQ(v[1], "cd");
}

TEST(Format, FreeSpaceKeysAreBigEndianAndReadBack) {
  unsigned char sk[kSizeKeyLength], ak[kAddrKeyLength];
  size_key(0x1234, sk);
  addr_key(0x01020304, ak);
  EXPECT_EQ(bytes_of(sk, 3), "\xFF\x12\x34");
  EXPECT_EQ(bytes_of(ak, 5), "\xFE\x01\x02\x03\x04");
  int32_t offset = 0, size = 0;
  ASSERT_TRUE(fmt_free_entry(sk, kSizeKeyLength, 777, &offset, &size));
  EXPECT_EQ(offset, 777);
  EXPECT_EQ(size, 0x1234);
  ASSERT_TRUE(fmt_free_entry(ak, kAddrKeyLength, 0x1234, &offset, &size));
  EXPECT_EQ(offset, 0x01020304);
  EXPECT_EQ(size, 0x1234);
  EXPECT_FALSE(fmt_free_entry(sk, 4, 0, &offset, &size));  // a size entry of the wrong length
  EXPECT_FALSE(fmt_free_entry(ak, 3, 0, &offset, &size));
}

TEST(Format, IndexKeyIsTheIdThenEachValueWithItsNul) {
  const char* values[] = {"AB", "", "C", nullptr};
  auto value = [&](int32_t i) {
    return values[i] != nullptr ? std::string_view(values[i]) : std::string_view();
  };
  unsigned char key[16];
  EXPECT_EQ(fmt_index_key(1, 3, value, key, 16), 7);
  EXPECT_EQ(bytes_of(key, 7), std::string("\x01"
                                          "AB\0\0C\0",
                                          7));
  EXPECT_EQ(fmt_index_key(1, 4, value, key, 16), 7);  // a null value ends the list
  EXPECT_EQ(fmt_index_key(1, 3, value, key, 6), -1);  // too long for the buffer
  EXPECT_EQ(fmt_index_key(1, 3, value, key, 0), -1);
  EXPECT_EQ(fmt_catalog_key("qv_kjv", {"TOPIC", "NUMBER"}), std::string("\0qv_kjv\0TOPIC\0NUMBER\0", 21));
}

TEST(Format, DamageFunnelSetsTheCodeAndRemembersWhere) {
  db_errno = 0;
  EXPECT_EQ(db_damaged(nullptr, DBE_DATA_IO, 123, "test"), -1);
  EXPECT_EQ(db_errno, DBE_DATA_IO);
  EXPECT_EQ(g_db_last_damage.offset, 123);
  EXPECT_STREQ(g_db_last_damage.what, "test");
  DbTable t{};
  t.write_state = kWriteOpen;
  EXPECT_EQ(db_damaged(&t, DBE_STALE_INDEX, 9, "stale"), -1);
  EXPECT_EQ(db_errno, DBE_STALE_INDEX);
  EXPECT_EQ(t.write_state, kWriteStale);  // no change is allowed from now on
  t.write_state = kWriteBadShape;
  db_damaged(&t, DBE_STALE_INDEX, 9, "stale");
  EXPECT_EQ(t.write_state, kWriteBadShape);  // the header's fault stays the one reported
}

}  // namespace
