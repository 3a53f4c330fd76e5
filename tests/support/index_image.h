// SPDX-License-Identifier: MIT
// Index files laid out byte for byte, for tests that need a particular file.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

struct SlotSpec {
  std::string key;
  int32_t address;
  int32_t child = 0;  // branches only
};

class IndexImage {
 public:
  explicit IndexImage(int16_t page_size = 512);
  // Appends a node page and returns its number (pages are numbered from 1).
  int32_t add_leaf(int32_t prev, int32_t next, const std::vector<SlotSpec>& slots);
  int32_t add_branch(int32_t leftmost, int32_t prev, int32_t next, const std::vector<SlotSpec>& slots);
  int32_t add_free(int32_t next_free);
  // Header fields; the highest page is the last page added.
  void set_header(int32_t root, int32_t first_leaf, int32_t last_leaf, int32_t free_head, int16_t height);
  unsigned char* page(int32_t n) { return bytes_.data() + static_cast<size_t>(n) * page_size_; }
  std::string bytes() const;
  void write(const std::string& path) const;
  int16_t page_size() const { return page_size_; }

 private:
  int32_t add_node(int32_t first, int32_t prev, int32_t next, bool leaf, const std::vector<SlotSpec>& slots);
  int16_t page_size_;
  std::vector<unsigned char> bytes_;
};

// Writes an index file holding only a header page with an empty tree.
void write_empty_index(const std::string& path, int16_t page_size = 512);
