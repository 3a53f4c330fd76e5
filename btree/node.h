// SPDX-License-Identifier: MIT
// Node pages: pinning and release, pair comparison, search inside one
// node, and the small edits that insertion, deletion and replacement are
// built from. The node page's layout and invariants are in format.h.
#pragma once

#include <cstdint>

#include "btree/format.h"
#include "btree/internal.h"

struct BtEntry {
  const unsigned char* key;
  int16_t length;
  int32_t address;
  int16_t duplicates;
  int32_t child;
};

// The page size P of the handle's file.
inline int16_t tree_page_size(const BtTree* t) {
  return t->file->page_size;
}

// Pins a node page of the tree and checks its layout. A page on the free
// list is damage unless allow_free (for reading its first word or links).
// On failure: nullptr with nothing pinned, BTE_PIN (not available) or
// BTE_DAMAGED (outside the file, free, or damaged) at `detail`.
unsigned char* node_pin(BtTree* t, int32_t page, int16_t detail, bool allow_free = false);
// Opens the handle's walk (BtTree::walk) for the insertion or deletion under
// way, root first, and closes it when it goes. While one is open, the pool
// makes the walk's root the most recently used before it takes a buffer for
// another page (pool_keep_newest), so that the buffer never comes from the
// root, which every walk passes. (Keeping deeper levels as well was
// measured to cost more reads than it saves.)
class WalkScope {
 public:
  explicit WalkScope(BtTree* t) : t_(t) {
    t->walk.open = true;
    t->walk.count = 0;
  }
  ~WalkScope() {
    restart();
    t_->walk.open = false;
  }
  // Drops the pages named so far: the next one named is the walk's root.
  void restart() {
    if (t_->walk.count > 0) pool_keep_newest(nullptr, 0);
    t_->walk.count = 0;
  }
  WalkScope(const WalkScope&) = delete;
  WalkScope& operator=(const WalkScope&) = delete;

 private:
  BtTree* t_;
};
// Names `page` as the handle's open walk's next level (the first one named
// is its root); nothing without an open walk or beyond kMaxDepth + 2 levels.
void walk_add(BtTree* t, int32_t page);
// Makes the open walk's cached pages the most recently used, root last,
// without reading any. Nothing without an open walk.
void walk_touch(BtTree* t);
// The pages the open walk has named, root first; returns their number (0
// without an open walk).
int walk_pages(const BtTree* t, const int32_t** pages);

// Releases a pinned node unchanged or changed (marked dirty). Returns 1.
// On failure: -1 with BTE_RELEASE or BTE_RELEASE_CHANGED at `detail`.
int16_t node_unpin(BtTree* t, unsigned char* n, int16_t detail);
int16_t node_unpin_changed(BtTree* t, unsigned char* n, int16_t detail);

// Move-only guard for a pinned node: releases it unchanged when it goes out
// of scope unless released explicitly first.
class PinnedNode {
 public:
  PinnedNode() = default;
  PinnedNode(BtTree* t, unsigned char* n) : tree_(t), node_(n) {}
  PinnedNode(const PinnedNode&) = delete;
  PinnedNode& operator=(const PinnedNode&) = delete;
  PinnedNode(PinnedNode&& o) noexcept : tree_(o.tree_), node_(o.node_) { o.node_ = nullptr; }
  PinnedNode& operator=(PinnedNode&& o) noexcept {
    if (this != &o) {
      drop();
      tree_ = o.tree_;
      node_ = o.node_;
      o.node_ = nullptr;
    }
    return *this;
  }
  ~PinnedNode() { drop(); }
  unsigned char* get() const { return node_; }
  explicit operator bool() const { return node_ != nullptr; }
  // Releases now, unchanged or changed; 1 when nothing is held. On
  // failure: -1 as node_unpin and node_unpin_changed.
  int16_t release(int16_t detail) { return finish(false, detail); }
  int16_t release_changed(int16_t detail) { return finish(true, detail); }

 private:
  int16_t finish(bool changed, int16_t detail) {
    unsigned char* n = node_;
    node_ = nullptr;
    if (n == nullptr) return 1;
    return changed ? node_unpin_changed(tree_, n, detail) : node_unpin(tree_, n, detail);
  }
  void drop() {
    if (node_ != nullptr) pool_release_page(tree_->file->paged, node_);
    node_ = nullptr;
  }
  BtTree* tree_ = nullptr;
  unsigned char* node_ = nullptr;
};

// Pins a node into a guard. On failure: an empty guard, codes as node_pin.
inline PinnedNode node_hold(BtTree* t, int32_t page, int16_t detail, bool allow_free = false) {
  return PinnedNode(t, node_pin(t, page, detail, allow_free));
}

// The calls below that take a node image work on a pinned, checked image
// and cannot fail unless they say so; `position` is a slot, or -1 for a
// branch's leftmost child.

// Orders (key, address) against a stored pair: the handle's comparison,
// then the addresses as signed numbers. Exactly -1, 0 or 1.
int entry_compare(const BtTree* t, const unsigned char* key, int16_t length, int32_t address,
                  const unsigned char* skey, int16_t slength, int32_t saddress);
// Binary search of node n for the pair: 0 and its slot when present; -1
// and the first slot above it; 1 and the count when it is above every
// slot (1 and 0 for a node without slots).
int node_search(const BtTree* t, const unsigned char* key, int16_t length, int32_t address,
                const unsigned char* n, int16_t* position);
int node_search_entry(const BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* position);
// 1 when e's key, or slot j's of node b, compares equal to slot i's key of
// node n or a; else 0. Requires: the slots exist.
int slot_key_equals(const BtTree* t, const BtEntry* e, const unsigned char* n, int i);
int slots_keys_equal(const BtTree* t, const unsigned char* a, int i, const unsigned char* b, int j);
// 1 and the offset of an equal key copy at slot i or i - 1, which e placed
// at position i may share; 0 when neither key equals e's.
int node_shared_key(const BtTree* t, const BtEntry* e, const unsigned char* n, int i, int16_t* offset);
// 1 when e allows no duplicates and the key at slot i or i - 1 equals e's.
int node_duplicate_refused(const BtTree* t, const BtEntry* e, const unsigned char* n, int i);
// 1 when slot i shares its key copy with a neighbouring slot.
int slot_key_shared(const unsigned char* n, int i);
// Opens slot i (count + 1) and fills it from e, its key at `offset`; the
// key bytes are not touched. Requires: room for one more slot.
void slot_insert(const BtTree* t, const BtEntry* e, unsigned char* n, int i, int16_t offset);
// After slot_insert at i: moves the keys of the slots before i down by e's
// length and copies e's key to `offset`. Requires: the bytes free.
void key_bytes_insert(const BtTree* t, const BtEntry* e, unsigned char* n, int i, int16_t offset);
// Closes slot i (count - 1, the freed slot zeroed), giving its key's
// offset and length; the key bytes are not touched.
void slot_remove(const BtTree* t, unsigned char* n, int i, int16_t* offset, int16_t* length);
// After slot_remove at i: takes the key bytes at offset out, moving the
// keys of the slots before i up over them and zeroing what was freed.
void key_bytes_remove(const BtTree* t, unsigned char* n, int i, int16_t offset, int16_t length);
// Puts e at position i, sharing an equal neighbour's key copy. At -1 in a
// branch e's child becomes the leftmost child and the old one, if any,
// moves to slot 0 with the first pair under it as its separator. Requires: room
// (node_run_fits). Returns 1. On failure (only at -1): -1, pin codes at
// BTD_LEFTMOST_LEAF or BTD_ADD_ENTRY, the node unchanged.
int16_t node_insert_entry(BtTree* t, const BtEntry* e, unsigned char* n, int i);
// Takes the entry at position i out (at -1 in a branch: the leftmost
// child, slot 0's child taking its place).
void node_remove_entry(BtTree* t, unsigned char* n, int i);
// As node_insert_entry and node_remove_entry on leaf `page`, keeping every
// cursor on its entry: cursors from i on move up one on insertion; on
// removal those after i move down one, and one left past the end goes to
// the next leaf's first entry, or after the last entry when there is none.
int16_t node_insert_keep_cursors(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int i);
void node_remove_keep_cursors(BtTree* t, int32_t page, unsigned char* n, int i);
// Bytes in use: header, slots and key bytes.
int node_used_bytes(const BtTree* t, const unsigned char* n);
// Bytes of slots first..last and their key bytes (0 for an empty range).
// Requires: last < count.
int node_span_bytes(const unsigned char* n, int first, int last);
// 1 when a node of slots first..last plus e at `position` fits a page (e
// sharing an equal neighbour's copy), else 0.
int node_run_fits(const BtTree* t, const BtEntry* e, const unsigned char* n, int position, int first,
                  int last);
// The child for e and its position in the pinned image n of a branch. On
// failure: -1, BTE_DAMAGED at BTD_CHILD (no branch, or one without children).
int32_t branch_child_in(BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* position);
// Follows first words from `page` down to a leaf. Returns 1 and the leaf.
// On failure: -1 at BTD_LEFTMOST_LEAF (BTE_DAMAGED for a free page or a
// descent deeper than kMaxDepth; the pins' codes).
int16_t leftmost_leaf(BtTree* t, int32_t page, int32_t* leaf);
// Orders e against the first pair under branch n's leftmost child (-1 when
// n has no child). Returns 1. On failure: -1 at BTD_LEFTMOST_LEAF.
int16_t branch_compare_leftmost(BtTree* t, const BtEntry* e, const unsigned char* n, int* order);
// Reads a page's first word, next link or count through a short pin (free
// pages too). Returns 1. On failure: -1 at BTD_GET_FIRST, BTD_GET_NEXT or
// BTD_GET_COUNT.
int16_t node_get_first(BtTree* t, int32_t page, int32_t* value);
int16_t node_get_next(BtTree* t, int32_t page, int32_t* value);
int16_t node_get_count(BtTree* t, int32_t page, int16_t* value);
// Sets a node's next or previous link, releasing it changed. Returns 1.
// On failure: -1 at BTD_SET_NEXT or BTD_SET_PREV.
int16_t node_set_next(BtTree* t, int32_t page, int32_t value);
int16_t node_set_prev(BtTree* t, int32_t page, int32_t value);
// Formats an empty leaf, or a branch without children (count -1) whose
// first word is `leftmost`, with the given links and key start.
void leaf_init(unsigned char* n, int32_t previous, int32_t next, int16_t key_start);
void branch_init(unsigned char* n, int32_t leftmost, int32_t previous, int32_t next, int16_t key_start);

// Moves every cursor on the file standing on `page` at a slot >= `from` by
// `delta` (used by block moves between leaves).
void cursors_on_page(BtTree* t, int32_t page, int from, int32_t new_page, int delta);

// What a search reads in the leaf it ends in, while that leaf is pinned:
// the record address at the position and whether its key equals the
// searched key (only when the position is inside the leaf, code <= 0).
struct LeafPeek {
  int32_t address;
  bool key_equal;
};

// Walks from the root (which must not be 0) to the leaf that holds, or
// would hold, the pair, one pin per level. Gives the leaf, node_search's
// code and position in it, and the leaf's next link; with peek, also what
// LeafPeek says. Returns 1. On failure: -1, BTE_PIN, BTE_RELEASE or
// BTE_DAMAGED at BTD_DESCEND.
int16_t descend_to_leaf(BtTree* t, const unsigned char* key, int16_t length, int32_t address, int32_t* leaf,
                        int* code, int16_t* position, int32_t* next, LeafPeek* peek = nullptr);
