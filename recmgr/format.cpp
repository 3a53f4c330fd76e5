// SPDX-License-Identifier: MIT
// The data file's format and the index file's keys; see format.h. Also the
// record manager's damage funnel (internal.h), the one place that says
// stored bytes are damaged.
#include "recmgr/format.h"

#include <cstring>

#include "common/bytes.h"
#include "platform/file.h"
#include "recmgr/internal.h"
#include "wal/route.h"

// Turns the stored bytes of the data file and the index keys into values and back, and orders the
// index file's entries. Block reading works alike on bytes in memory and on an open handle: an
// FmtFile says which, fmt_block_at decodes one length word, and FmtBlock::after leads to the next
// block. The decoders report damage in their results; db_damaged records it in the shared
// g_db_last_damage, where a later report replaces the earlier one.
DbDamage g_db_last_damage = {-1, nullptr};

int16_t db_damaged(DbTable* table, int16_t code, int32_t offset, const char* what) {
  // Break here to stop at the first sign of damage.
  g_db_last_damage = {offset, what};
  // A table already marked kWriteBadShape keeps that state; a stale index must not replace it.
  if (code == DBE_STALE_INDEX && table != nullptr && table->write_state != kWriteBadShape)
    table->write_state = kWriteStale;
  return db_fail(code);
}

namespace {

constexpr unsigned char kMarkMagic[4] = {'Q', 'V', 'R', 'M'};

// XOR of the seven words in bytes 0 to 13. The word at 14 holds the result and is left out.
int16_t mark_check_word(const unsigned char* m) {
  int16_t x = 0;
  for (int i = 0; i < 14; i += 2) x = static_cast<int16_t>(x ^ get16(m + i));
  return x;
}

}  // namespace

void fmt_mark_make(unsigned char m[kMarkBytes], int16_t state, int32_t length) {
  std::memset(m, 0, kMarkBytes);
  std::memcpy(m, kMarkMagic, 4);
  put16(m + 4, state);
  put16(m + 6, static_cast<int16_t>(length & 0xFFFF));
  put16(m + 8, static_cast<int16_t>((length >> 16) & 0xFFFF));
  // Must come last, since it covers all the fields before it, the zeroed bytes 10 to 13 included.
  put16(m + 14, mark_check_word(m));
}

// Returns 0 and leaves *length alone when the magic or the check word does not match.
int16_t fmt_mark_state(const unsigned char m[kMarkBytes], int32_t* length) {
  if (std::memcmp(m, kMarkMagic, 4) != 0 || get16(m + 14) != mark_check_word(m)) return 0;
  // The halves go through uint16_t because a low half of 40000 reads back as -25536, and its sign
  // would spill into the high half.
  const auto low = static_cast<uint16_t>(get16(m + 6)), high = static_cast<uint16_t>(get16(m + 8));
  *length = static_cast<int32_t>(low | (static_cast<uint32_t>(high) << 16));
  return get16(m + 4);
}

FmtHeader fmt_header_decode(const unsigned char* bytes) {
  return {get16(bytes), get16(bytes + 2)};
}

bool fmt_header_fits(const FmtHeader& header, int32_t end) {
  return header.name_size >= 0 && header.field_count >= 0 && end >= 0 &&
         header.name_size + kHeaderFixed <= end;
}

// Gives exactly `count` views, none for a negative count. A name past the end is an empty view at
// the block's end, not a null one, because data_open works out its pointers from the views'
// positions.
std::vector<std::string_view> fmt_header_names(std::string_view block, int16_t count) {
  std::vector<std::string_view> names;
  names.reserve(count > 0 ? static_cast<size_t>(count) : 0);
  size_t p = 0;
  for (int32_t i = 0; i < count; ++i) {
    size_t e = p < block.size() ? block.find('\0', p) : block.size();
    if (e == std::string_view::npos) e = block.size();
    names.push_back(block.substr(p, e - p));
    p = e < block.size() ? e + 1 : block.size();
  }
  return names;
}

std::string fmt_header_image(const std::vector<std::string>& fields) {
  std::string names;
  for (const std::string& f : fields) names += f + '\0';
  unsigned char head[kHeaderFixed];
  // The size includes each name's NUL: fields "A" and "BC" give size 5 and count 2.
  put16(head, static_cast<int16_t>(names.size()));
  put16(head + 2, static_cast<int16_t>(fields.size()));
  return std::string(reinterpret_cast<const char*>(head), sizeof head) + names;
}

int32_t FmtBlock::after() const {
  // Tested by subtraction, so that the sum below cannot overflow; -1 tells the walks that no block
  // can follow.
  if (offset > INT32_MAX - kWordSize - size) return -1;
  return offset + kWordSize + size;
}

FmtFile FmtFile::of(std::string_view bytes) {
  FmtFile f;
  f.bytes = reinterpret_cast<const unsigned char*>(bytes.data());
  f.end = static_cast<int32_t>(bytes.size());
  return f;
}

// With a negative `end`, fmt_block_at leaves out the test for blocks that run past the end.
FmtFile FmtFile::by_handle(int16_t fd, int32_t end) {
  FmtFile f;
  f.fd = fd;
  f.end = end;
  return f;
}

int16_t len_read(int16_t fd, int32_t offset, int16_t* length) {
  unsigned char b[kWordSize];
  if (offset < 0 || wio_read_at(fd, offset, b, kWordSize) != kWordSize) {
    *length = 0;
    return db_fail(DBE_DATA_IO);
  }
  *length = get16(b);
  return 1;
}

FmtBlock fmt_block_at(const FmtFile& file, int32_t offset) {
  FmtBlock b;
  b.offset = offset;
  if (file.bytes != nullptr) {
    // Widened to 64 bits, so an offset near INT32_MAX cannot wrap and pass.
    if (offset < 0 || static_cast<int64_t>(offset) + kWordSize > file.end) {
      b.damage = FmtDamage::kUnreadable;
      return b;
    }
    b.word = get16(file.bytes + offset);
  } else if (len_read(file.fd, offset, &b.word) != 1) {
    b.damage = FmtDamage::kUnreadable;
    return b;
  }
  // A negative word marks a free block: -20 is a free block of 20 bytes. It is widened before the
  // sign changes, as 32768 does not fit in 16 bits.
  b.size = b.word < 0 ? -static_cast<int32_t>(b.word) : b.word;
  b.free = b.word < 0;
  if (b.word == 0)
    b.damage = FmtDamage::kZeroWord;
  else if (file.end >= 0 && static_cast<int64_t>(offset) + kWordSize + b.size > file.end)
    b.damage = FmtDamage::kPastEnd;
  return b;
}

bool fmt_record_plausible(std::string_view body, int32_t fields) {
  const size_t size = body.size();
  // The last field's NUL lies in the last kMaxSlack + 1 bytes.
  bool near_end = false;
  // Looks back from the end over a few bytes only, which turns away most unfit bodies, an empty
  // one too, before the fields are scanned.
  for (size_t k = size; k > 0 && k + kMaxSlack + 1 > size && !near_end; --k) near_end = body[k - 1] == '\0';
  if (!near_end) return false;
  size_t p = 0, last = 0;
  for (int32_t n = 0; n < fields; ++n) {
    const size_t z = body.find('\0', p);
    if (z == std::string_view::npos) return false;
    last = z;
    p = last + 1;
  }
  // What follows the last field's NUL is slack: two fields "A" and "BC" in a body of 8 bytes use 5
  // and leave 3.
  return size - (last + 1) <= static_cast<size_t>(kMaxSlack);
}

// A body that ends early gives fewer values than `fields`, and a last value without its NUL runs
// to the end. The views point into `body`, which must outlive them.
std::vector<std::string_view> fmt_record_values(std::string_view body, int32_t fields) {
  std::vector<std::string_view> values;
  size_t p = 0;
  while (values.size() < static_cast<size_t>(fields > 0 ? fields : 0) && p < body.size()) {
    size_t e = body.find('\0', p);
    if (e == std::string_view::npos) e = body.size();
    values.push_back(body.substr(p, e - p));
    p = e + 1;
  }
  return values;
}

void size_key(int16_t size, unsigned char key[kSizeKeyLength]) {
  key[0] = FREE_SIZE_PREFIX;
  // High byte first, so that comparing bytes orders by size: 255 is 0, 255 and sorts before 256,
  // which is 1, 0.
  put16_be(key + 1, static_cast<uint16_t>(size));
}

void addr_key(int32_t offset, unsigned char key[kAddrKeyLength]) {
  key[0] = FREE_ADDR_PREFIX;
  put32_be(key + 1, static_cast<uint32_t>(offset));
}

// Undoes size_key and addr_key. A size entry has the size in its key and the offset as its
// address; an address entry has them the other way round. The length is tested first, so an empty
// key is never read.
bool fmt_free_entry(const unsigned char* key, int16_t length, int32_t address, int32_t* offset,
                    int32_t* size) {
  if (length == kSizeKeyLength && key[0] == FREE_SIZE_PREFIX) {
    *size = get16_be(key + 1);
    *offset = address;
    return true;
  }
  if (length == kAddrKeyLength && key[0] == FREE_ADDR_PREFIX) {
    *offset = static_cast<int32_t>(get32_be(key + 1));
    *size = static_cast<int16_t>(address);
    return true;
  }
  return false;
}

std::string fmt_catalog_key(std::string_view name, const std::vector<std::string>& key_fields) {
  std::string key(1, static_cast<char>(CATALOG_PREFIX));
  key.append(name);
  key += '\0';
  // The NUL after each part keeps "AB", "C" apart from "A", "BC".
  for (const std::string& f : key_fields) key += f + '\0';
  return key;
}

namespace {

// Compares bytes as unsigned, a prefix first. Never fails.
int compare_binary(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb) {
  if (la <= 0) return lb <= 0 ? 0 : -1;
  if (lb <= 0) return 1;
  const int n = la < lb ? la : lb;
  // Free-space keys are a few bytes: their bytes are compared here, a
  // call to memcmp only for what lies past the first eight.
  int i = 0;
  for (; i < n && i < 8; ++i)
    if (a[i] != b[i]) return a[i] < b[i] ? -1 : 1;
  if (i < n) {
    const int c = std::memcmp(a + i, b + i, static_cast<size_t>(n - i));
    if (c != 0) return c < 0 ? -1 : 1;
  }
  // Equal as far as the shorter one goes, so the shorter sorts first.
  if (la == lb) return 0;
  return la < lb ? -1 : 1;
}

}  // namespace

int compare_entry_keys(const unsigned char* a, int16_t la, const unsigned char* b, int16_t lb) {
  bool fa = la > 0 && a[0] >= FREE_ADDR_PREFIX, fb = lb > 0 && b[0] >= FREE_ADDR_PREFIX;
  // Free-space keys hold numbers, not text. Folding A-Z would make sizes 65 and 97 equal, as these
  // are the bytes of "A" and "a".
  if (fa || fb) return compare_binary(a, la, b, lb);
  return bt_default_compare(a, la, b, lb);
}
