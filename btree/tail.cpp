// SPDX-License-Identifier: MIT
// The rightmost path: the insertion of a key above every key along the
// path the file remembers (BtFile::tail), pinning the levels above the leaf
// only when a change reaches them, and finding the path again after an
// insertion that took pages.
#include <algorithm>

#include "btree/insert.h"

void tail_reached(Insertion& op) {
  BtTree* const t = op.t;
  if (op.tail_before.levels != 0) return;
  const int32_t* pages;
  const int n = walk_pages(t, &pages);
  BtFile* f = t->file;
  if (n != f->height || n > kTailLevels) return;
  op.tail_before.levels = static_cast<int16_t>(n);
  std::copy_n(pages, n, op.tail_before.pages);
  f->tail = op.tail_before;
}

namespace {

// resync_parent for branch `page` at `level` of the tree (root 0), noted as
// the highest level reached so far.
int16_t resync_level(Insertion& op, int32_t page, int16_t s, int32_t parent, int16_t slot, int level) {
  op.resync_top = level;
  return resync_parent(op, page, s, parent, slot);
}

// Where the walk came down through branch `page` of the remembered path
// to its child `child` on the path: the last slot, or one past the last
// when the child has since shifted entries into its left sibling, which
// dropped the child's separator and left that sibling the branch's last
// child (the only change a level below makes to this branch before its
// resync). Returns 1. On failure: -1, BTE_DAMAGED at BTD_RESYNC when the
// branch is not the last of its level or its children are neither.
int16_t tail_slot(Insertion& op, int32_t page, int32_t child, int16_t* s) {
  BtTree* const t = op.t;
  PinnedNode pp = node_hold(t, page, BTD_RESYNC);
  if (!pp) return -1;
  const unsigned char* n = pp.get();
  const int count = node_count(n);
  int at = count;
  bool ok = !node_is_leaf(n) && node_next(n) == 0 && count >= 0;
  for (int i = -1; ok && i < count; ++i)
    if (branch_child(n, i) == child) at = i;
  if (at == count)
    ok = ok && branch_child(n, count - 1) == op.left_link.page && op.left_link.next == child;
  else if (at != count - 1)
    ok = false;
  *s = static_cast<int16_t>(at);
  if (pp.release(BTD_RESYNC) != 1) return -1;
  return ok ? int16_t{1} : bt_corrupt(BTD_RESYNC);
}

}  // namespace

int16_t insert_at_tail(Insertion& op, const BtEntry* e, const TailPath& path) {
  BtTree* const t = op.t;
  BtFile* f = t->file;
  const int h = path.levels;
  if (h < 2 || h != f->height || path.pages[0] != f->root || path.pages[h - 1] != f->last_leaf) return 0;
  op.begin_walk(&path);
  const int32_t branch = path.pages[h - 2];
  int32_t first, leaf = 0, unused_child = 0;
  int16_t s = 0, unused_slot = 0;
  {
    PinnedNode bp = walk_step(t, e, branch, &first, &leaf, &s);
    if (!bp) return -1;
    const bool serves = first != NODE_LEAF_MARK && leaf == f->last_leaf && s == node_count(bp.get()) - 1 &&
                        node_next(bp.get()) == 0;
    if (bp.release(BTD_CHILD) != 1) return -1;
    if (!serves) return 0;
  }
  PinnedNode lp = walk_step(t, e, leaf, &first, &unused_child, &unused_slot);
  if (!lp) return -1;
  const unsigned char* n = lp.get();
  const int last = node_count(n) - 1;
  if (first != NODE_LEAF_MARK || last < 0 ||
      t->compare(e->key, e->length, slot_key(n, last), slot_length(n, last)) <= 0)
    return lp.release(BTD_GET_FIRST) == 1 ? 0 : -1;
  int16_t r = add_entry_pinned(op, e, leaf, lp, branch, s);
  if (level_needs_resync(r)) r = resync_level(op, branch, s, h >= 3 ? path.pages[h - 3] : 0, 0, h - 2);
  for (int level = h - 3; level >= 0 && level_needs_resync(r); --level) {
    int16_t ps;
    if (tail_slot(op, path.pages[level], path.pages[level + 1], &ps) != 1) return -1;
    r = resync_level(op, path.pages[level], ps, level > 0 ? path.pages[level - 1] : 0, 0, level);
  }
  return r;
}

// After an insertion down the rightmost path that took pages but kept the
// height: the levels above the highest one its resync reached kept their
// pages and children, so the path is found again from that level down
// through the last child of each branch, pages the insertion has just
// used. Remembers it when it ends at the last leaf. Leaves the codes and
// every page as they were; cannot fail (a pin that fails leaves none).
void tail_rederive(Insertion& op) {
  BtTree* const t = op.t;
  TailPath p = op.tail_before;
  BtFile* f = t->file;
  if (p.levels != f->height || op.resync_top >= p.levels - 1) return;
  const BtCodes saved = bt_codes();
  bool ok = true;
  for (int level = op.resync_top; ok && level < p.levels - 1; ++level) {
    PinnedNode np = node_hold(t, p.pages[level], BTD_RESYNC);
    if (!np) break;
    const unsigned char* n = np.get();
    ok = !node_is_leaf(n) && node_next(n) == 0 && node_count(n) >= 0;
    if (ok) p.pages[level + 1] = branch_child(n, node_count(n) - 1);
    ok = np.release(BTD_RESYNC) == 1 && ok;
    if (level + 1 == p.levels - 1 && ok) f->tail = p;
  }
  if (f->tail.levels != 0 && f->tail.pages[p.levels - 1] != f->last_leaf) tail_forget(f);
  bt_restore_codes(saved);
}
