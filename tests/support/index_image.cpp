// SPDX-License-Identifier: MIT
#include "support/index_image.h"

#include <cstdio>
#include <cstring>
#include <fstream>

#include "btree/btree.h"

namespace {
// Stores the low byte first whatever the host's byte order; bits above the low 16 are dropped. 512
// (0x0200) becomes 00 02.
void put16(unsigned char* p, int v) {
  p[0] = static_cast<unsigned char>(v);
  p[1] = static_cast<unsigned char>(v >> 8);
}
// Shifting an unsigned copy keeps negative numbers well defined: -1 becomes four FF bytes.
void put32(unsigned char* p, int32_t v) {
  auto u = static_cast<uint32_t>(v);
  for (int i = 0; i < 4; ++i) p[i] = static_cast<unsigned char>(u >> (8 * i));
}
}  // namespace

// Page 0 exists from the start for the header, which is why node pages count from 1.
IndexImage::IndexImage(int16_t page_size) : page_size_(page_size), bytes_(static_cast<size_t>(page_size), 0) {
  set_header(0, 0, 0, 0, 0);
}

int32_t IndexImage::add_node(int32_t first, int32_t prev, int32_t next, bool leaf,
                             const std::vector<SlotSpec>& slots) {
  auto n = static_cast<int32_t>(bytes_.size() / page_size_);
  bytes_.resize(bytes_.size() + static_cast<size_t>(page_size_), 0);
  // Taken only after the resize, which may move the buffer; a pointer from page() does not outlive
  // the next add.
  unsigned char* p = page(n);
  put32(p, first);
  put32(p + 4, prev);
  put32(p + 8, next);
  put16(p + 12, leaf || !slots.empty() ? static_cast<int>(slots.size()) : 0);
  // A slot holds key offset (2), key length (2) and address (4); a branch slot adds a child (4).
  const int s = leaf ? 8 : 12;
  // Keys are packed against the page end in slot order. With 512-byte pages and keys of 3 and 5
  // bytes, key_start is 504 and the offsets are 504 and 507.
  int key_start = page_size_;
  for (auto it = slots.rbegin(); it != slots.rend(); ++it) key_start -= static_cast<int>(it->key.size());
  put16(p + 14, key_start);
  int off = key_start;
  for (size_t i = 0; i < slots.size(); ++i) {
    unsigned char* sl = p + 16 + i * s;
    put16(sl, off);
    put16(sl + 2, static_cast<int>(slots[i].key.size()));
    put32(sl + 4, slots[i].address);
    if (!leaf) put32(sl + 8, slots[i].child);
    std::memcpy(p + off, slots[i].key.data(), slots[i].key.size());
    off += static_cast<int>(slots[i].key.size());
  }
  return n;
}

// A leaf stores -1 where a branch has its leftmost child, and the slots' child values are ignored.
int32_t IndexImage::add_leaf(int32_t prev, int32_t next, const std::vector<SlotSpec>& slots) {
  return add_node(-1, prev, next, true, slots);
}

int32_t IndexImage::add_branch(int32_t leftmost, int32_t prev, int32_t next,
                               const std::vector<SlotSpec>& slots) {
  return add_node(leftmost, prev, next, false, slots);
}

int32_t IndexImage::add_free(int32_t next_free) {
  auto n = static_cast<int32_t>(bytes_.size() / page_size_);
  bytes_.resize(bytes_.size() + static_cast<size_t>(page_size_), 0);
  // The link sits at offset 4, where a node keeps prev; the rest of the page stays zero.
  put32(page(n) + 4, next_free);
  return n;
}

void IndexImage::set_header(int32_t root, int32_t first_leaf, int32_t last_leaf, int32_t free_head,
                            int16_t height) {
  unsigned char* p = page(0);
  put16(p, page_size_);
  put32(p + 2, root);
  // Computed from the current size, so call set_header after the last add: three pages, header
  // included, give 2.
  put32(p + 6, static_cast<int32_t>(bytes_.size() / page_size_) - 1);
  put32(p + 10, first_leaf);
  put32(p + 14, last_leaf);
  put32(p + 18, free_head);
  put16(p + 22, height);
  // XOR of the twelve 16-bit words in bytes 0-23, so it must follow the field writes. Changing
  // those bytes later through page(0) leaves it stale.
  unsigned x = 0;
  for (int i = 0; i < 24; i += 2) x ^= static_cast<unsigned>(p[i] | (p[i + 1] << 8));
  put16(p + 24, static_cast<int>(x));
}

std::string IndexImage::bytes() const {
  return std::string(bytes_.begin(), bytes_.end());
}

void IndexImage::write(const std::string& path) const {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(bytes_.data()), static_cast<std::streamsize>(bytes_.size()));
}

void write_empty_index(const std::string& path, int16_t page_size) {
  std::remove(path.c_str());
  if (bt_create(path.c_str(), page_size) != 1) IndexImage(page_size).write(path);  // below 26: as asked
}
