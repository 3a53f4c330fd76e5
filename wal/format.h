// SPDX-License-Identifier: MIT
// The log file's format: the one module that knows its bytes. The writer,
// the reader, the checker and the dump encode and decode through it.
//
// A log file (NAME.LOG), little-endian:
//   offset  width  what
//        0    512  header copy 0
//      512    512  header copy 1
//     1024         blocks of kBlock bytes, block k at 1024 + k * kBlock
//
// Header copy (one sector; the valid copy of the higher generation rules):
//   offset  width  field
//        0      4  "QVWL"
//        4      2  version (1)
//        6      2  F: files in the group (1 to WAL_MAX_FILES)
//        8      4  block size (kBlock)
//       12      4  group id: random, made with the log, kept for its life
//       16      4  generation: 1 when made, one more at every checkpoint
//       20      4  salt: random, new with every generation
//       24      4  base: the first transaction number of this generation
//       28      4  0
//       32  F * 64 file table, one entry a file:
//                    0  32  base name, NUL-padded (1 to 31 printable ASCII
//                           bytes, no blank, slash, backslash or colon, not all dots)
//                   32   4  its size when the generation began
//                   36  28  CRC-32C of each of its first 7 sectors then
//                           (of the bytes there, none for a sector past the end)
//      508      4  CRC-32C of bytes 0 to 507
//
// Record (never crosses a block; fewer than kRecordHeader bytes left in a
// block are zeros, and the next record starts the next block):
//   offset  width  field
//        0      4  CRC-32C of the salt's 4 bytes, then bytes 4 to 10 + length
//        4      4  transaction number
//        8      2  length of this fragment's payload
//       10      1  type: 1 whole, 2 first, 3 middle, 4 last
//       11 length  payload fragment
//
// Payload of a logical record (the fragments' payloads joined):
//   write   1 (kind), file number (1), offset (4), the bytes
//   length  2 (kind), file number (1), the file's new length (4)
//   commit  3 (kind), records in the transaction before this one (4)
//
// Invariants of a log as written:
//  1. Every transaction's records carry its number and are contiguous; the
//     first starts on a sector (a multiple of WAL_SECTOR), its commit record
//     is its last; a later transaction has a greater number.
//  2. No write ever touches a sector that holds bytes of a committed
//     transaction or of the header copy that is the valid one.
//  3. A header copy is rewritten only when the files hold every commit of
//     the log (after a checkpoint's syncs), and only the copy that is not
//     the valid one.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "wal/wal.h"

namespace walfmt {

constexpr uint32_t kMagic = 0x4C575651;  // "QVWL"
constexpr uint16_t kVersion = 1;
constexpr int32_t kHeaderCopy = 512;
constexpr int32_t kHeaderArea = 2 * kHeaderCopy;
constexpr int32_t kBlock = 32768;
constexpr int32_t kRecordHeader = 11;
constexpr int32_t kFileEntry = 64;
constexpr int32_t kFileTable = 32;
constexpr int kIdSectors = 7;
constexpr int32_t kMaxWriteBytes = 16384;  // bytes of one write record; longer writes are several
constexpr int32_t kWriteHead = 6;          // kind, file, offset
constexpr int32_t kLengthPayload = 6;
constexpr int32_t kCommitPayload = 5;

enum RecordType : uint8_t { kWhole = 1, kFirst = 2, kMiddle = 3, kLast = 4 };
enum PayloadKind : uint8_t { kWrite = 1, kLength = 2, kCommit = 3 };

// CRC-32C (Castagnoli, reflected, as iSCSI and ext4 use it), continuing from
// `crc` (0 to start).
uint32_t crc32c(uint32_t crc, const void* bytes, size_t size);

void put16(unsigned char* p, uint16_t v);
void put32(unsigned char* p, uint32_t v);
uint16_t get16(const unsigned char* p);
uint32_t get32(const unsigned char* p);

struct FileEntry {
  std::string name;  // base name
  uint32_t size = 0;
  uint32_t sector_crc[kIdSectors] = {};
};

struct Header {
  uint16_t version = kVersion;
  uint32_t block = kBlock;
  uint32_t group = 0;
  uint32_t generation = 0;
  uint32_t salt = 0;
  uint32_t base = 1;
  std::vector<FileEntry> files;
};

// The header copy's 512 bytes.
void header_encode(const Header& h, unsigned char out[kHeaderCopy]);
enum class HeaderState : uint8_t { kValid, kNoMagic, kVersion, kDamaged };
// Decodes a copy; kValid only when the magic, the check and every field hold
// (`size` below kHeaderCopy: what could be read of it, kDamaged or kNoMagic).
HeaderState header_decode(const unsigned char* bytes, int32_t size, Header* out);
// Whether a file table may hold `name`: 1 to WAL_MAX_NAME printable ASCII
// bytes, no blank, slash, backslash or colon, not all dots (never a path:
// the checker opens it beside the log, and tools print it).
bool name_allowed(std::string_view name);
// The CRC of each of the first kIdSectors sectors of a file's first bytes.
void sector_crcs(std::span<const unsigned char> first, uint32_t out[kIdSectors]);

// Where a record may start: blocks begin at kHeaderArea.
inline int64_t block_of(int64_t pos) {
  return (pos - kHeaderArea) / kBlock;
}
inline int64_t block_end(int64_t pos) {
  return kHeaderArea + (block_of(pos) + 1) * kBlock;
}
inline int64_t sector_up(int64_t pos) {
  return (pos + WAL_SECTOR - 1) / WAL_SECTOR * WAL_SECTOR;
}

// One fragment of a logical record as laid out in the log.
struct Fragment {
  int64_t at;          // of its record header
  int32_t payload_at;  // of its payload part within the logical payload
  int32_t length;
  RecordType type;
};
// Lays a logical record of `payload` bytes out from `pos`: the fragments,
// and in *bytes the file's bytes from pos to the end of the last one
// (padding of a block's last bytes included), each record's check made with
// `salt`. Returns the position after the last fragment.
int64_t encode_record(int64_t pos, uint32_t salt, uint32_t txn, std::span<const unsigned char> payload,
                      std::string* bytes, std::vector<Fragment>* fragments);

// A record header's fields; whether its check holds is for the caller.
struct RecordHead {
  uint32_t crc = 0, txn = 0;
  uint16_t length = 0;
  uint8_t type = 0;
};
RecordHead record_head(const unsigned char* p);
// The check a record should carry: over the salt, then its bytes from 4.
uint32_t record_crc(uint32_t salt, const unsigned char* record, int32_t length);

// Encoded payloads.
std::string write_payload(uint8_t file, uint32_t offset, std::span<const unsigned char> bytes);
std::string length_payload(uint8_t file, uint32_t length);
std::string commit_payload(uint32_t records);

}  // namespace walfmt
