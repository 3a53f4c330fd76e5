// SPDX-License-Identifier: MIT
// Encoding and decoding of the log's header and records; see format.h.
#include "wal/format.h"

#include <algorithm>
#include <array>
#include <cstring>

namespace walfmt {

namespace {

// Turns headers and records into little-endian bytes and back, with a CRC-32C guarding each. The
// table built here drives crc32c, which serves the header check, the sector checks that identify
// files, and the salted record check. Payload builders make the logical record, and encode_record
// then cuts it into fragments that stay within blocks. Decoding a header checks every field before
// handing anything out, while record_head only extracts fields and leaves the check to its caller.
constexpr std::array<uint32_t, 256> make_table() {
  std::array<uint32_t, 256> t{};
  for (uint32_t i = 0; i < 256; ++i) {
    uint32_t c = i;
    // One step per bit, lowest first, as the reflected polynomial needs. Entry 128 shifts down to
    // 1 in seven steps, and the eighth makes it 0x82F63B78.
    for (int k = 0; k < 8; ++k) c = (c & 1u) != 0 ? (c >> 1) ^ 0x82F63B78u : c >> 1;
    t[i] = c;
  }
  return t;
}
constexpr std::array<uint32_t, 256> kTable = make_table();

}  // namespace

// The inversions at entry and exit cancel between calls, so feeding one call's result to the next
// equals one call over the joined bytes. Zero bytes return crc unchanged.
uint32_t crc32c(uint32_t crc, const void* bytes, size_t size) {
  const auto* p = static_cast<const unsigned char*>(bytes);
  uint32_t c = ~crc;
  for (size_t i = 0; i < size; ++i) c = kTable[(c ^ p[i]) & 0xFFu] ^ (c >> 8);
  return ~c;
}

void put16(unsigned char* p, uint16_t v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
void put32(unsigned char* p, uint32_t v) {
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(v >> (8 * i));
}
uint16_t get16(const unsigned char* p) {
  return static_cast<uint16_t>(p[0] | p[1] << 8);
}
// Each byte is widened to unsigned before its shift; as an int, a top byte of 0x80 or more would
// be shifted into the sign bit.
uint32_t get32(const unsigned char* p) {
  return static_cast<uint32_t>(p[0]) | static_cast<uint32_t>(p[1]) << 8 | static_cast<uint32_t>(p[2]) << 16 |
         static_cast<uint32_t>(p[3]) << 24;
}

void header_encode(const Header& h, unsigned char out[kHeaderCopy]) {
  // Clearing first provides the zeros that header_decode insists on at byte 28 and after each
  // name, as the name copy adds no terminator.
  std::memset(out, 0, kHeaderCopy);
  put32(out, kMagic);
  put16(out + 4, h.version);
  put16(out + 6, static_cast<uint16_t>(h.files.size()));
  put32(out + 8, h.block);
  put32(out + 12, h.group);
  put32(out + 16, h.generation);
  put32(out + 20, h.salt);
  put32(out + 24, h.base);
  for (size_t i = 0; i < h.files.size() && i < WAL_MAX_FILES; ++i) {
    unsigned char* e = out + kFileTable + i * static_cast<size_t>(kFileEntry);
    const std::string& n = h.files[i].name;
    n.copy(reinterpret_cast<char*>(e), std::min<size_t>(n.size(), WAL_MAX_NAME));  // NUL-padded, not ended
    put32(e + 32, h.files[i].size);
    for (size_t k = 0; k < kIdSectors; ++k) put32(e + 36 + 4 * k, h.files[i].sector_crc[k]);
  }
  // Must come last, since it covers every byte before it.
  put32(out + kHeaderCopy - 4, crc32c(0, out, kHeaderCopy - 4));
}

// The output is assigned only when the copy is valid; otherwise it stays as it was.
HeaderState header_decode(const unsigned char* bytes, int32_t size, Header* out) {
  if (size < 4 || get32(bytes) != kMagic) return HeaderState::kNoMagic;
  if (size < kHeaderCopy) return HeaderState::kDamaged;
  // Checked before the version, so a copy is called a different version only if its bytes are
  // intact.
  if (get32(bytes + kHeaderCopy - 4) != crc32c(0, bytes, kHeaderCopy - 4)) return HeaderState::kDamaged;
  Header h;
  h.version = get16(bytes + 4);
  if (h.version != kVersion) return HeaderState::kVersion;
  const uint16_t count = get16(bytes + 6);
  h.block = get32(bytes + 8);
  h.group = get32(bytes + 12);
  h.generation = get32(bytes + 16);
  h.salt = get32(bytes + 20);
  h.base = get32(bytes + 24);
  if (count < 1 || count > WAL_MAX_FILES || h.block != static_cast<uint32_t>(kBlock) || h.generation == 0 ||
      get32(bytes + 28) != 0)
    return HeaderState::kDamaged;
  for (size_t i = 0; i < count; ++i) {
    const unsigned char* e = bytes + kFileTable + i * static_cast<size_t>(kFileEntry);
    FileEntry f;
    size_t n = 0;
    while (n < 32 && e[n] != 0) ++n;
    // A name that fills all 32 bytes without a NUL gives n = 32 and is refused here.
    if (n == 0 || n > WAL_MAX_NAME) return HeaderState::kDamaged;
    if (!name_allowed({reinterpret_cast<const char*>(e), n})) return HeaderState::kDamaged;
    for (size_t k = n; k < 32; ++k)
      if (e[k] != 0) return HeaderState::kDamaged;
    f.name.assign(reinterpret_cast<const char*>(e), n);
    f.size = get32(e + 32);
    // Sizes must fit a signed 32-bit number, the type the file calls take for offsets and lengths.
    if (f.size > 0x7FFFFFFFu) return HeaderState::kDamaged;
    for (size_t k = 0; k < kIdSectors; ++k) f.sector_crc[k] = get32(e + 36 + 4 * k);
    h.files.push_back(std::move(f));
  }
  *out = std::move(h);
  return HeaderState::kValid;
}

// Refuses "." and ".." along with longer runs of dots, but accepts dots among other characters.
// The unsigned conversion puts bytes from 0x80 up above the printable range, so they fail too.
bool name_allowed(std::string_view name) {
  if (name.empty() || name.size() > WAL_MAX_NAME) return false;
  bool dots = true;
  for (const char ch : name) {
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x21 || c > 0x7E || c == '/' || c == '\\' || c == ':') return false;
    dots = dots && c == '.';
  }
  return !dots;
}

void sector_crcs(std::span<const unsigned char> first, uint32_t out[kIdSectors]) {
  for (int s = 0; s < kIdSectors; ++s) {
    const size_t at = static_cast<size_t>(s) * WAL_SECTOR;
    const size_t n = at < first.size() ? std::min<size_t>(WAL_SECTOR, first.size() - at) : 0;
    // A sector past the end has n = 0 and a check of 0; the pointer then stays at the start
    // instead of going beyond the span. For 700 bytes, the sectors cover 512, 188 and then none.
    out[s] = crc32c(0, first.data() + (n > 0 ? at : 0), n);
  }
}

RecordHead record_head(const unsigned char* p) {
  return RecordHead{get32(p), get32(p + 4), get16(p + 8), p[10]};
}

// Starting from the salt makes records left by an earlier generation fail once the salt has
// changed. The caller must have the header and all `length` payload bytes in memory.
uint32_t record_crc(uint32_t salt, const unsigned char* record, int32_t length) {
  unsigned char s[4];
  put32(s, salt);
  return crc32c(crc32c(0, s, 4), record + 4,
                static_cast<size_t>(kRecordHeader - 4) + static_cast<size_t>(length));
}

// Blocks end at 33792 for the first one. A 100-byte payload at 33742 has 50 bytes of room: 39 go
// in a first fragment, 61 in a last one at 33792, and 33864 is returned.
int64_t encode_record(int64_t pos, uint32_t salt, uint32_t txn, std::span<const unsigned char> payload,
                      std::string* bytes, std::vector<Fragment>* fragments) {
  bytes->clear();
  fragments->clear();
  size_t done = 0;
  bool first = true;
  // The body runs at least once, so an empty payload still gives one whole record.
  do {
    int64_t room = block_end(pos) - pos;
    if (room < kRecordHeader) {  // the block's tail stays zeros
      bytes->append(static_cast<size_t>(room), '\0');
      pos += room;
      room = kBlock;
    }
    // Can be 0 when exactly a header's room is left: an empty first or middle fragment then fills
    // the block. The largest value, 32757, fits the 16-bit length field.
    const size_t n = std::min<size_t>(payload.size() - done, static_cast<size_t>(room - kRecordHeader));
    const bool last = done + n == payload.size();
    const RecordType type = first && last ? kWhole : first ? kFirst : last ? kLast : kMiddle;
    const size_t at = bytes->size();
    bytes->resize(at + kRecordHeader + n);
    auto* r = reinterpret_cast<unsigned char*>(bytes->data() + at);
    put32(r + 4, txn);
    put16(r + 8, static_cast<uint16_t>(n));
    r[10] = type;
    if (n > 0) std::memcpy(r + kRecordHeader, payload.data() + done, n);
    // Made after the number, length, type and payload are in place, because it covers them all.
    put32(r, record_crc(salt, r, static_cast<int32_t>(n)));
    fragments->push_back(Fragment{pos, static_cast<int32_t>(done), static_cast<int32_t>(n), type});
    pos += kRecordHeader + static_cast<int64_t>(n);
    done += n;
    first = false;
  } while (done < payload.size());
  return pos;
}

// The byte count is not stored; it follows from the payload's length less the six bytes of the
// head.
std::string write_payload(uint8_t file, uint32_t offset, std::span<const unsigned char> bytes) {
  std::string p(static_cast<size_t>(kWriteHead) + bytes.size(), '\0');
  auto* u = reinterpret_cast<unsigned char*>(p.data());
  u[0] = kWrite;
  u[1] = file;
  put32(u + 2, offset);
  if (!bytes.empty()) std::memcpy(u + kWriteHead, bytes.data(), bytes.size());
  return p;
}

std::string length_payload(uint8_t file, uint32_t length) {
  std::string p(kLengthPayload, '\0');
  auto* u = reinterpret_cast<unsigned char*>(p.data());
  u[0] = kLength;
  u[1] = file;
  put32(u + 2, length);
  return p;
}

std::string commit_payload(uint32_t records) {
  std::string p(kCommitPayload, '\0');
  auto* u = reinterpret_cast<unsigned char*>(p.data());
  u[0] = kCommit;
  put32(u + 1, records);
  return p;
}

}  // namespace walfmt
