// SPDX-License-Identifier: MIT
// Giving parents their separators again after a level below changed (a
// split or a shift left pages the parent does not reference), and growing
// the root when the root's own level did.
#include "btree/insert.h"

namespace {

// Gives branch `page` a separator for child `child`; reports where it landed.
int16_t add_separator(Insertion& op, int32_t page, int32_t child, int32_t parent, int16_t slot,
                      int16_t* landed) {
  BtTree* const t = op.t;
  int32_t leaf;
  if (leftmost_leaf(t, child, &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, BTD_RESYNC);
  if (!lp) return -1;
  if (node_count(lp.get()) < 1) return release_after(lp, false, BTD_RESYNC, bt_corrupt(BTD_RESYNC));
  // The separator is the lowest entry under the child. Its key points into the leaf's image, so
  // the leaf stays pinned until the entry is added and looked up again.
  BtEntry x{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, child};
  int16_t r = add_entry(op, &x, page, parent, slot);
  if (r != -1) {
    PinnedNode pp = node_hold(t, page, BTD_RESYNC);
    if (!pp) return release_after(lp, false, BTD_RESYNC, -1);
    // Searched again after the add, since a split may have moved the entry: a position equal to
    // the page's count means it lies beyond this page.
    node_search_entry(t, &x, pp.get(), landed);
    if (pp.release(BTD_RESYNC) != 1) r = -1;
  }
  return release_after(lp, false, BTD_RESYNC, r);
}

int16_t next_link(BtTree* t, int32_t page, int32_t* next, int16_t detail) {
  if (node_get_next(t, page, next) == 1) return 1;
  return bt_fail_here(detail);
}

}  // namespace

// Compares the children the branch lists with the sibling chain below and gives each unlisted page
// a separator, walking from the child before s to the next listed one. With children P, Q, R (P at
// -1) and s = 1, a new page N after Q is reached from Q, and R ends the walk.
int16_t resync_parent(Insertion& op, int32_t page, int16_t s, int32_t parent, int16_t slot) {
  BtTree* const t = op.t;
  PinnedNode pp = node_hold(t, page, BTD_RESYNC);
  if (!pp) return -1;
  int i = s - 1 < -1 ? -1 : s - 1;
  int32_t cur;
  const int32_t from = branch_child(pp.get(), i);
  // The link recorded in op saves reading that page again.
  if (from != 0 && from == op.left_link.page)
    cur = op.left_link.next;
  else if (next_link(t, from, &cur, BTD_RESYNC) != 1)
    return release_after(pp, false, BTD_RESYNC, -1);
  ++i;
  // The child after the starting one may be listed already; the new pages then follow it.
  if (i < node_count(pp.get()) && branch_child(pp.get(), i) == cur) {
    if (node_get_next(t, cur, &cur) != 1) return release_after(pp, false, BTD_RESYNC, -1);
    ++i;
  }
  // The chain crosses branch boundaries, so after the last child the walk ends at the next
  // branch's first child, or at 0 on the rightmost branch.
  int32_t stop = 0;
  if (i < node_count(pp.get())) {
    stop = branch_child(pp.get(), i);
  } else if (node_next(pp.get()) != 0) {
    if (node_get_first(t, node_next(pp.get()), &stop) != 1) return release_after(pp, false, BTD_RESYNC, -1);
  }
  int16_t result = LEVEL_DONE;
  for (int32_t steps = 0; cur != stop; ++steps) {
    // A chain longer than this has links that loop.
    if (steps > t->file->highest) return release_after(pp, false, BTD_RESYNC, bt_corrupt(BTD_RESYNC));
    int16_t landed = 0;
    int16_t r = add_separator(op, page, cur, parent, slot, &landed);
    if (r == -1) return release_after(pp, false, BTD_RESYNC, -1);
    if (level_needs_resync(r)) {
      result = r;
      // The separator went to the right neighbour, and the following ones sort after it, so the
      // walk goes on there.
      if (landed >= node_count(pp.get())) {
        int32_t next = node_next(pp.get());
        if (pp.release(BTD_RESYNC) != 1) return -1;
        pp = node_hold(t, next, BTD_RESYNC);
        if (!pp) return -1;
        page = next;
      }
    }
    if (node_get_next(t, cur, &cur) != 1) return release_after(pp, false, BTD_RESYNC, -1);
  }
  return release_after(pp, false, BTD_RESYNC, result);
}

// Each round puts a root above the old one, its leftmost child, and adds separators for the old
// root's right siblings.
int16_t grow_root(Insertion& op) {
  BtTree* const t = op.t;
  BtFile* f = t->file;
  auto fail = [] { return bt_fail_here(BTD_GROW_ROOT); };
  for (int level = 0; level < kMaxDepth; ++level) {
    int32_t top = f->root;
    int32_t root;
    unsigned char* ri = bt_alloc_page(t, &root);
    if (ri == nullptr) return fail();
    branch_init(ri, top, 0, 0, f->page_size);
    node_put_count(ri, 0);
    if (pool_release_changed(f->paged, ri, 0) != 1) return bt_fail(BTE_RELEASE_CHANGED, BTD_GROW_ROOT);
    f->root = root;
    ++f->height;
    int32_t cur, target = root;
    if (node_get_next(t, top, &cur) != 1) return fail();
    for (int32_t steps = 0; cur != 0; ++steps) {
      if (steps > f->highest) return bt_corrupt(BTD_GROW_ROOT);
      int16_t landed;
      int16_t r = add_separator(op, target, cur, 0, 0, &landed);
      if (r == -1) return fail();
      // Siblings come in ascending order, so later separators belong in the right half.
      if (r == LEVEL_SPLIT && node_get_next(t, target, &target) != 1) return fail();
      if (node_get_next(t, cur, &cur) != 1) return fail();
    }
    // If target moved, the new root has siblings itself and needs another level.
    if (f->root == target) return 1;
  }
  return bt_corrupt(BTD_GROW_ROOT);
}
