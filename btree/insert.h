// SPDX-License-Identifier: MIT
// Insertion's parts, private to the library: insert.cpp (the walk down to
// the leaf, placing an entry, the room test, page allocation), split.cpp
// (shifting into siblings under the same parent and byte-balanced splits),
// resync.cpp (giving parents their separators again and growing the root)
// and tail.cpp (the insertion along the remembered rightmost path).
//
// No undo: a failure leaves pages as far as they were changed. A node made
// by a split is linked into its level's chain before its parent references
// it, so a walk along the chain sees it even if the parent update fails.
#pragma once

#include "btree/tree_ops.h"

// The next link of the last previous sibling that a shift to the left
// pinned in the insertion (page 0: none). A shift moves entries only, so
// the link stays as read for the rest of the insertion, and the resync that
// follows need not pin that sibling again to find it.
struct LeftLink {
  int32_t page;
  int32_t next;
};

// The state of one insertion: made on the stack by the call that inserts,
// passed down every call of it, and read back when it ends; it allocates
// nothing. (The walk's pages are the handle's, BtTree::walk.) Nothing
// outlives the insertion but what it leaves in the file's rightmost path.
struct Insertion {
  BtTree* t;
  // The insertion had to make room in a full node (which reads neighbours).
  bool made_room;
  LeftLink left_link;
  // The leaf that a split made and placed the new entry in (0: none). The
  // next insertion of a rising key passes it, not the leaf split.
  int32_t new_leaf;
  // The rightmost path as the insertion found it before changing the tree
  // (levels 0: its walk did not come to the last leaf).
  TailPath tail_before;
  // The highest level (root 0) whose resync ran (kTailLevels: none).
  int resync_top;

  explicit Insertion(BtTree* tree) : t(tree) { begin_walk(nullptr); }
  // Starts the walk: from the root (path null), or along the remembered
  // rightmost path.
  void begin_walk(const TailPath* path) {
    made_room = false;
    left_link = LeftLink{0, 0};
    new_leaf = 0;
    resync_top = kTailLevels;
    if (path != nullptr)
      tail_before = *path;
    else
      tail_before.levels = 0;
  }
};

// ---- insert.cpp

// The room test of a new leftmost child of branch n: whether n has room for
// the separator that the child's first pair gives slot 0. 1 room, 0 none,
// -1 failure (the leaf that supplies it, at `detail`).
int room_for_leftmost(BtTree* t, const unsigned char* n, int16_t detail);
// The room test of entry e at position pos of node n: 1 room, 0 none, -1
// failure (the leaf that supplies a new leftmost child's separator).
// Inline: every placement of an entry asks it.
inline int room_for(BtTree* t, const BtEntry* e, const unsigned char* n, int pos, int16_t detail) {
  const int count = node_count(n);
  if (node_is_leaf(n) ? count == 0 : count == -1) return 1;
  if (node_is_leaf(n) || pos >= 0) return node_run_fits(t, e, n, pos, 0, count - 1);
  return room_for_leftmost(t, n, detail);
}
// Position of e in node n: exact match is 0 (after setting BTE_PAIR_PRESENT
// at BTD_ADD_ENTRY), else 1 and the position (-1 in a branch: a new
// leftmost child). -1 on failure.
int16_t entry_position(BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* pos);
// The entry of slot i of node n (with its child in a branch).
BtEntry entry_of_slot(const unsigned char* n, int i);
// add_entry on a node its caller has pinned already (and checked to be in
// use) and that this call releases.
int16_t add_entry_pinned(Insertion& op, const BtEntry* e, int32_t page, PinnedNode& np, int32_t parent,
                         int16_t slot);
// Puts e into node `page` (child of `parent` at `slot`), making room when
// it is full. Returns the level result. On failure: -1 with the codes set.
inline int16_t add_entry(Insertion& op, const BtEntry* e, int32_t page, int32_t parent, int16_t slot) {
  PinnedNode np = node_hold(op.t, page, BTD_ADD_ENTRY);
  if (!np) return -1;
  return add_entry_pinned(op, e, page, np, parent, slot);
}
// Pins a page of the insertion's walk once: reads its first word and, in
// a branch, the child for e and its position there. Returns the pin
// (empty on failure: BTE_PIN or BTE_DAMAGED at BTD_GET_FIRST when it cannot
// be had, BTE_DAMAGED at BTD_ADD_ENTRY for a free page, at BTD_CHILD for a
// damaged branch); *first is the first word.
inline PinnedNode walk_step(BtTree* t, const BtEntry* e, int32_t page, int32_t* first, int32_t* child,
                            int16_t* s) {
  PinnedNode p = node_hold(t, page, BTD_GET_FIRST, true);
  if (!p) return p;
  walk_add(t, page);
  *first = node_first(p.get());
  if (*first == 0) {
    p.release(BTD_GET_FIRST);
    bt_corrupt(BTD_ADD_ENTRY);
    return PinnedNode();
  }
  if (*first != NODE_LEAF_MARK) {
    *child = branch_child_in(t, e, p.get(), s);
    if (*child == -1) {
      p.release(BTD_CHILD);
      return PinnedNode();
    }
  }
  return p;
}

// ---- split.cpp

// Makes room for e at pos in full node n (at `page`, child of `parent` at
// `slot`): shifts entries into the next sibling, then into the previous
// one, and splits the node when neither made room. Returns LEVEL_DONE,
// LEVEL_SHIFTED, LEVEL_PLACED or LEVEL_SPLIT. On failure: -1, codes set.
int16_t make_room(Insertion& op, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                  int32_t parent, int16_t slot);

// ---- resync.cpp

// After the level below `page` changed through its child at `s`, gives the
// branch a separator for every page of that level it does not reference.
// Returns the level result. On failure: -1, codes set.
int16_t resync_parent(Insertion& op, int32_t page, int16_t s, int32_t parent, int16_t slot);
// After the root's level split or shifted: new roots above it until one
// references its whole level. Returns 1. On failure: -1 at BTD_GROW_ROOT.
int16_t grow_root(Insertion& op);

// ---- tail.cpp

// The walk has come to the last leaf, which only the rightmost path leads
// to: unless the path is known already, the walk's pages are that path,
// and the file remembers it.
void tail_reached(Insertion& op);
// Insertion of a key above every key of the tree along the remembered
// rightmost path `path`, from its deepest branch: the levels above are
// pinned only when a change reaches them, as the recursion's frames would
// be on its way back. (The slot of a branch in its parent, which the
// levels below only pass on, is given as 0.) Returns 0, nothing changed
// and nothing pinned, when the path does not serve: it no longer leads to
// the last leaf, or the key is not above the last leaf's last key. Else
// the level result of the root's level; on failure -1 with the codes set.
int16_t insert_at_tail(Insertion& op, const BtEntry* e, const TailPath& path);
// After an insertion down the rightmost path that took pages but kept the
// height, finds the path again (tail.cpp says how). Cannot fail.
void tail_rederive(Insertion& op);
