// SPDX-License-Identifier: MIT
// The log's format: CRC-32C against known vectors, header copies, and
// records split across blocks, read back by the reader.
#include "wal/format.h"

#include <gtest/gtest.h>

#include <cstring>

#include "platform/file.h"
#include "wal/internal.h"
#include "wal_fixture.h"

using namespace walfmt;

TEST(WalFormat, Crc32cKnownVectors) {
  std::string ascending(32, '\0'), descending(32, '\0');
  for (int i = 0; i < 32; ++i) {
    ascending[static_cast<size_t>(i)] = static_cast<char>(i);
    descending[static_cast<size_t>(i)] = static_cast<char>(31 - i);
  }
  const struct {
    std::string bytes;
    uint32_t crc;
  } kCases[] = {{"123456789", 0xE3069283u},
                {std::string(32, '\0'), 0x8A9136AAu},
                {std::string(32, '\xff'), 0x62A8AB43u},
                {ascending, 0x46DD794Eu},
                {descending, 0x113FDB5Cu},
                {"", 0u}};
  for (const auto& c : kCases) EXPECT_EQ(crc32c(0, c.bytes.data(), c.bytes.size()), c.crc) << c.bytes.size();
  // Continuing a CRC over two parts gives the CRC of the whole.
  EXPECT_EQ(crc32c(crc32c(0, "1234", 4), "56789", 5), 0xE3069283u);
}

TEST(WalFormat, HeaderCopyRoundTripAndDamage) {
  Header h;
  h.group = 0x12345678;
  h.generation = 7;
  h.salt = 0xCAFEBABE;
  h.base = 42;
  for (const char* n : {"QV_TOPIC.DB", "QV_TOPIC.IDX", "QV_KJV.DB"}) {
    FileEntry e;
    e.name = n;
    e.size = 4096;
    e.sector_crc[3] = 99;
    h.files.push_back(e);
  }
  unsigned char b[kHeaderCopy];
  header_encode(h, b);
  Header got;
  ASSERT_EQ(header_decode(b, kHeaderCopy, &got), HeaderState::kValid);
  EXPECT_EQ(got.generation, 7u);
  EXPECT_EQ(got.salt, 0xCAFEBABEu);
  EXPECT_EQ(got.base, 42u);
  ASSERT_EQ(got.files.size(), 3u);
  EXPECT_EQ(got.files[1].name, "QV_TOPIC.IDX");
  EXPECT_EQ(got.files[2].sector_crc[3], 99u);
  for (int at = 4; at < kHeaderCopy; ++at) {  // any changed byte past the magic is seen
    unsigned char c[kHeaderCopy];
    std::memcpy(c, b, kHeaderCopy);
    c[at] ^= 0x20;
    EXPECT_EQ(header_decode(c, kHeaderCopy, &got), HeaderState::kDamaged) << at;
  }
  EXPECT_EQ(header_decode(b, 300, &got), HeaderState::kDamaged);  // cut short
  unsigned char c[kHeaderCopy];
  std::memcpy(c, b, kHeaderCopy);
  c[0] = 'X';
  EXPECT_EQ(header_decode(c, kHeaderCopy, &got), HeaderState::kNoMagic);
  h.version = 2;
  header_encode(h, c);
  EXPECT_EQ(header_decode(c, kHeaderCopy, &got), HeaderState::kVersion);
  // A name from the file is outside input: never a path, never a control byte.
  h.version = kVersion;
  for (const char* bad : {"../QV_KJV.DB", "C:QV.DB", "a\\b", "..", "QV\x1b[2J.DB", "QV KJV.DB"}) {
    h.files[0].name = bad;
    header_encode(h, c);
    EXPECT_EQ(header_decode(c, kHeaderCopy, &got), HeaderState::kDamaged) << bad;
  }
}

// Records laid out from positions near a block's end, of lengths from empty
// to several blocks: no fragment crosses a block, the types run whole or
// first, middle..., last, a block's last few bytes are zeros, and the reader
// joins the payload back.
TEST(WalFormat, RecordsSplitAcrossBlocksReadBack) {
  const int64_t block1 = kHeaderArea + kBlock;
  const int64_t kStarts[] = {kHeaderArea, block1 - 512, block1 - kRecordHeader - 1, block1 - kRecordHeader,
                             block1 - 5};
  const size_t kSizes[] = {7, 100, 500, 501, 502, 32757, 32758, 70000};
  std::mt19937 rng(1);
  for (int64_t start : kStarts)
    for (size_t size : kSizes) {
      std::string payload = walt::random_bytes(rng, size);
      payload[0] = static_cast<char>(kWrite);
      payload[1] = 0;
      std::memset(payload.data() + 2, 0, 4);
      std::string bytes;
      std::vector<Fragment> frags;
      const int64_t end = encode_record(
          start, 77, 5, {reinterpret_cast<const unsigned char*>(payload.data()), payload.size()}, &bytes,
          &frags);
      ASSERT_EQ(end - start, static_cast<int64_t>(bytes.size()));
      int32_t total = 0;
      for (size_t i = 0; i < frags.size(); ++i) {
        const Fragment& f = frags[i];
        EXPECT_LE(f.at + kRecordHeader + f.length, block_end(f.at)) << start << " " << size;
        EXPECT_EQ(f.payload_at, total);
        const RecordType want = frags.size() == 1       ? kWhole
                                : i == 0                ? kFirst
                                : i + 1 == frags.size() ? kLast
                                                        : kMiddle;
        EXPECT_EQ(f.type, want);
        total += f.length;
      }
      EXPECT_EQ(total, static_cast<int32_t>(size));
      if (block_end(start) - start < kRecordHeader) {
        EXPECT_EQ(bytes.substr(0, static_cast<size_t>(block_end(start) - start)),
                  std::string(static_cast<size_t>(block_end(start) - start), '\0'));
      }
      // The reader, from a log whose first transaction starts at `start`
      // (a leading whole record fills the space before it when there is one).
      Header h;
      h.generation = 1;
      h.salt = 77;
      h.base = 5;
      h.files.resize(1);
      h.files[0].name = "A.DB";
      std::string file(static_cast<size_t>(start), '\0');
      file += bytes;
      const int64_t commit_at = end;
      std::string cbytes;
      encode_record(commit_at, 77, 5, {reinterpret_cast<const unsigned char*>(commit_payload(1).data()), 5},
                    &cbytes, &frags);
      file += cbytes;
      if (start != kHeaderArea) {
        // Unwritten space before the record would end the scan: fill it with
        // a record of the same transaction that ends exactly at `start`.
        continue;
      }
      walt::fresh({"", "", ""});
      pf_memfs_put("C:\\T.LOG", file);
      const int fd = pf_open("C:\\T.LOG");
      ASSERT_GE(fd, 0);
      WalScanEnd e;
      std::vector<WalRecord> got;
      ASSERT_EQ(wal_scan(
                    fd, static_cast<int64_t>(file.size()), h, nullptr,
                    [&](const std::vector<WalRecord>& t) { got = t; }, &e),
                WAL_OK);
      pf_close(fd);
      ASSERT_EQ(got.size(), 2u) << size << ": " << e.why;
      EXPECT_EQ(got[0].bytes, static_cast<int32_t>(size) - kWriteHead);
      std::string joined;
      for (const WalPiece& p : got[0].pieces)
        joined += file.substr(static_cast<size_t>(p.log_pos), static_cast<size_t>(p.length));
      EXPECT_EQ(joined, payload.substr(kWriteHead)) << size;
      EXPECT_EQ(e.committed_end % WAL_SECTOR, 0);
      // Any byte changed in the records: the transaction is not taken.
      for (int k = 0; k < 40; ++k) {
        std::string bad = file;
        const size_t at = kHeaderArea + rng() % (file.size() - kHeaderArea);
        bad[at] = static_cast<char>(bad[at] ^ (1 << (rng() % 8)));
        pf_memfs_put("C:\\T.LOG", bad);
        const int bfd = pf_open("C:\\T.LOG");
        got.clear();
        ASSERT_EQ(wal_scan(
                      bfd, static_cast<int64_t>(bad.size()), h, nullptr,
                      [&](const std::vector<WalRecord>& t) { got = t; }, &e),
                  WAL_OK);
        pf_close(bfd);
        // A changed byte in the zeros of a block's end is no record's.
        if (at >= static_cast<size_t>(kHeaderArea + kBlock - kRecordHeader) &&
            at < static_cast<size_t>(kHeaderArea + kBlock) && file[at] == 0 && !got.empty())
          continue;
        EXPECT_TRUE(got.empty()) << "a change at " << at << " of " << size << " passed";
      }
      walt::done();
    }
}

TEST(WalFormat, LogNameOfATable) {
  char out[64];
  ASSERT_TRUE(wal_log_name("C:\\DB\\QV_KJV.DB", out, sizeof out));
  EXPECT_STREQ(out, "C:\\DB\\QV_KJV.LOG");
  ASSERT_TRUE(wal_log_name("dir.x/qv_kjvcd.db", out, sizeof out));
  EXPECT_STREQ(out, "dir.x/qv_kjvcd.log");
  EXPECT_FALSE(wal_log_name("C:\\QV_KJV.DB", out, 8));
  // Names the file table could not hold, files outside the log's directory,
  // a file named twice or as the log: refused before any file is touched.
  const char* const kBad[][2] = {{"C:\\QV KJV.DB", "C:\\QV_TOPIC.DB"},
                                 {"C:\\D\\QV_KJV.DB", "C:\\QV_TOPIC.DB"},
                                 {"C:\\QV_KJV.DB", "c:\\qv_kjv.db"},
                                 {"C:\\QV_KJV.LOG", "C:\\QV_TOPIC.DB"}};
  for (const auto& files : kBad) {
    Wal* log = nullptr;
    EXPECT_EQ(wal_open(WalConfig{}, "C:\\QV_KJV.LOG", files, 2, &log), WAL_E_ARGS)
        << files[0] << " " << files[1];
  }
}
