// SPDX-License-Identifier: MIT
// The data file's format, and the keys and state mark of its index file: the one module
// that knows their bytes. The record manager, its checker, vu_diz dump and
// the rebuild read and write them only through these calls.
//
// Data file NAME.DB (little-endian):
//   offset  width  field
//        0      2  N: size of the field-name block
//        2      2  F: number of fields
//        4      N  F field names, each ended by a NUL
//    N + 4         blocks up to the end of the file, no gaps:
//                    2 bytes length word L, then abs(L) bytes;
//                    L > 0 a record (F fields, each with its NUL, then 0 to
//                    2 slack bytes), L < 0 a free block of -L bytes.
//   A record's address is the offset of its length word.
//
// Entries of the index file's one B-tree, kept apart by their first byte:
//   0x00 catalog entry: 0x00, index name, NUL, key field names each with a
//        NUL; address = index id (0: physical order)
//   id   index key (id 1..127): each key field's value with its NUL;
//        address = the record's address
//   0xFE free-space address entry: 0xFE, offset big-endian (4 bytes);
//        address = the block's size
//   0xFF free-space size entry: 0xFF, size big-endian (2 bytes);
//        address = the block's offset
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "btree/format.h"

constexpr unsigned char CATALOG_PREFIX = 0x00;
constexpr unsigned char FREE_ADDR_PREFIX = 0xFE;
constexpr unsigned char FREE_SIZE_PREFIX = 0xFF;

constexpr int32_t kHeaderFixed = 4;   // N and F, before the names
constexpr int32_t kWordSize = 2;      // a block's length word
constexpr int32_t kMaxBlock = 32767;  // the most bytes a length word describes
constexpr int32_t kMaxSlack = 2;      // bytes a record may hold after its last field's NUL
constexpr int32_t kMinBlockSpan = 3;  // a block's word and at least one byte
constexpr int32_t kMaxBlockSpan = kMaxBlock + kWordSize;
constexpr int16_t kSizeKeyLength = 3;  // 0xFF and the size
constexpr int16_t kAddrKeyLength = 5;  // 0xFE and the offset
constexpr int32_t kMaxIndexId = 127;   // ids above are the free-space entries' bytes

// ---- Header

struct FmtHeader {
  int16_t name_size = 0;    // N
  int16_t field_count = 0;  // F
};
// N and F from the header's first kHeaderFixed bytes.
FmtHeader fmt_header_decode(const unsigned char* bytes);
// Whether N and F can be right for a file of `end` bytes: neither negative
// and the names inside the file (F may be 0: such a table is read only).
bool fmt_header_fits(const FmtHeader& header, int32_t end);
// The F field names of a name block of N bytes as the record manager reads
// them: each up to its NUL or the block's end; names past the block empty
// (views at the block's end). Requires: `block` holds N bytes.
std::vector<std::string_view> fmt_header_names(std::string_view block, int16_t count);
// The header of a data file with these fields and no blocks.
std::string fmt_header_image(const std::vector<std::string>& fields);

// ---- Blocks

enum class FmtDamage : uint8_t {
  kNone,
  kUnreadable,  // fewer than two bytes (or a read that failed) at the offset
  kZeroWord,    // length word 0: no block can be stepped over
  kPastEnd,     // the block runs past the end of the file
};

struct FmtBlock {
  int32_t offset = 0;  // of its length word
  int16_t word = 0;    // the length word
  int32_t size = 0;    // bytes after the word: abs(word)
  bool free = false;   // word < 0
  FmtDamage damage = FmtDamage::kNone;
  // The offset after the block; -1 when that passes INT32_MAX.
  int32_t after() const;
};

// A data file's bytes: in memory, or a file by handle through the platform
// layer (end < 0: its end is not known, and no block is found past it).
struct FmtFile {
  const unsigned char* bytes = nullptr;
  int16_t fd = -1;
  int32_t end = -1;
  static FmtFile of(std::string_view bytes);
  static FmtFile by_handle(int16_t fd, int32_t end = -1);
};

// Reads a length word. On failure (an offset before 0 or fewer than two
// bytes there): *length 0, db_errno DBE_DATA_IO and -1; else 1.
int16_t len_read(int16_t fd, int32_t offset, int16_t* length);
// The block whose length word stands at offset, its damage named.
FmtBlock fmt_block_at(const FmtFile& file, int32_t offset);
// Whether the bytes of a record's block hold `fields` NUL-ended values
// and then at most kMaxSlack bytes. Requires: `body` holds the block.
bool fmt_record_plausible(std::string_view body, int32_t fields);

// A record's values as the record manager splits them (fields_split): each
// up to its NUL or the block's end, at most `fields`, fewer when the
// record's bytes end first. Requires: `body` holds the block.
std::vector<std::string_view> fmt_record_values(std::string_view body, int32_t fields);

// Visits every block from `first` while its offset is before the file's end
// (file.end >= 0), visiting a damaged one last. Returns the offset at which
// the walk stopped: the end of the file, or the damaged block's.
template <class Visit>
int32_t fmt_walk(const FmtFile& file, int32_t first, Visit visit) {
  int32_t pos = first;
  while (pos < file.end) {
    const FmtBlock b = fmt_block_at(file, pos);
    visit(b);
    if (b.damage != FmtDamage::kNone) return pos;
    pos = b.after();
    if (pos < 0) return file.end;
  }
  return pos;
}

// ---- Key order

// The order of every entry of an index file: free-space entries by their
// bytes as they are (unsigned, a prefix first), all others with A-Z folded to a-z
// (common/ascii.h, the B-tree library's default comparison), the shorter
// first on a tie. Given to every handle on the file. Never fails.
int compare_entry_keys(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb);

// ---- The state mark of the index file

// The index files' page size, which the record manager's pool is made with.
constexpr int16_t kIndexPageSize = kDefaultPageSize;
// The record manager's pool's buffers.
constexpr int16_t kPoolBuffers = 5;

// Bytes 26 to 41 of the index file's header page, the mark that the B-tree
// library keeps for its caller after its header and writes with it:
//   offset  width  field
//       26      4  "QVRM"
//       30      2  state: kMarkClean (closed with data and index synced),
//                  kMarkOpen (changes may be under way)
//       32      4  clean: the data file's length at that close; open:
//                  its length as of the last flush (0 from writers that
//                  kept none: no length known)
//       36      4  0
//       40      2  check word: XOR of the 16-bit words at 26 to 38
constexpr int32_t kMarkOffset = kHeaderBytes;
constexpr int32_t kMarkBytes = BT_MARK_SIZE;
constexpr int16_t kMarkClean = 1, kMarkOpen = 2;
void fmt_mark_make(unsigned char mark[kMarkBytes], int16_t state, int32_t length);
// The state a mark holds, 0 when the bytes are no mark; *length the data
// file's length it was written with.
int16_t fmt_mark_state(const unsigned char mark[kMarkBytes], int32_t* length);

// ---- Keys of the index file

// The size entry's key of a free block of `size` bytes (kSizeKeyLength bytes).
void size_key(int16_t size, unsigned char key[kSizeKeyLength]);
// The address entry's key of a free block at `offset` (kAddrKeyLength bytes).
void addr_key(int32_t offset, unsigned char key[kAddrKeyLength]);
// What a free-space entry says: true with the block's offset and size (the
// size entry's as its two bytes read, the address entry's as its address's
// low 16 bits signed); false when the key is no free-space entry of its length.
bool fmt_free_entry(const unsigned char* key, int16_t length, int32_t address, int32_t* offset,
                    int32_t* size);
// The key of index `id` from its key fields' values: the id byte, then each
// value with its NUL, `value(i)` for i below `count` giving each (nullptr
// ends the list early). Returns its length; -1 when it passes `size` bytes.
template <class Value>
int32_t fmt_index_key(unsigned char id, int32_t count, Value value, unsigned char* buffer, int32_t size) {
  if (size < 1) return -1;
  buffer[0] = id;
  int32_t total = 1;
  for (int32_t i = 0; i < count; ++i) {
    const std::string_view v = value(i);
    if (v.data() == nullptr) break;
    const auto n = static_cast<int32_t>(v.size()) + 1;
    if (total + n > size) return -1;
    v.copy(reinterpret_cast<char*>(buffer) + total, v.size());
    buffer[total + n - 1] = 0;
    total += n;
  }
  return total;
}
// The catalog entry's key of an index: 0x00, its name and each key field,
// each ended by a NUL.
std::string fmt_catalog_key(std::string_view name, const std::vector<std::string>& key_fields);
