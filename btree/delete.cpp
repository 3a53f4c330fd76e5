// SPDX-License-Identifier: MIT
// Deletion: removal from the leaf, merging with neighbours under the same
// parent when two nodes together stay below three quarters of a page,
// freeing emptied and merged-away pages onto the free list, dropping the
// parents' references to them, and shrinking the root.
//
// Entries are never borrowed from a neighbour. Separators are not touched by
// a removal: the old pair stays a valid lower bound.
#include "btree/tree_ops.h"

namespace {

int merge_limit(const BtTree* t) {
  return (3 * tree_page_size(t) - 48) / 4;
}

// Unlinks a pinned node from its level's chain and puts it on the free list.
int16_t free_page(BtTree* t, int32_t page, unsigned char* n) {
  BtFile* f = t->file;
  int32_t prev = node_prev(n), next = node_next(n);
  if (node_is_leaf(n)) {
    if (prev == 0) f->first_leaf = next;
    if (next == 0) f->last_leaf = prev;
  }
  if (prev != 0 && node_set_next(t, prev, next) != 1) return -1;
  if (next != 0 && node_set_prev(t, next, prev) != 1) return -1;
  node_put_prev(n, f->free_head);
  node_set_first_word(n, 0);
  f->free_head = page;
  return 1;
}

// Appends every entry of the node at b to its previous sibling, then frees b.
int16_t merge_into_left(BtTree* t, int32_t b) {
  PinnedNode bp = node_hold(t, b, BTD_MERGE);
  if (!bp) return -1;
  unsigned char* bn = bp.get();
  int32_t a = node_prev(bn);
  PinnedNode ap = node_hold(t, a, BTD_MERGE_MOVE);
  if (!ap) return release_after(bp, false, BTD_MERGE, -1);
  unsigned char* an = ap.get();
  const int a_count = node_count(an) < 0 ? 0 : node_count(an);
  const bool leaf = node_is_leaf(bn);
  if (!leaf) {
    int32_t leftmost = node_first(bn);
    int32_t leaf_page;
    if (node_count(an) < 0 || leftmost_leaf(t, leftmost, &leaf_page) != 1) {
      if (node_count(an) < 0) bt_corrupt(BTD_MERGE_MOVE);
      ap.release(BTD_MERGE_MOVE);
      return release_after(bp, false, BTD_MERGE, -1);
    }
    PinnedNode lp = node_hold(t, leaf_page, BTD_MERGE_MOVE);
    if (!lp || node_count(lp.get()) < 1) {
      if (lp) bt_corrupt(BTD_MERGE_MOVE);
      ap.release(BTD_MERGE_MOVE);
      return release_after(bp, false, BTD_MERGE, -1);
    }
    BtEntry sep{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, leftmost};
    node_insert_entry(t, &sep, an, node_count(an));
    if (lp.release(BTD_MERGE_MOVE) != 1) {
      ap.release_changed(BTD_MERGE_MOVE);
      return release_after(bp, false, BTD_MERGE, -1);
    }
  }
  for (int i = 0; i < node_count(bn); ++i) {
    BtEntry x{slot_key(bn, i), slot_length(bn, i), slot_address(bn, i), 1, leaf ? 0 : slot_child(bn, i)};
    node_insert_entry(t, &x, an, node_count(an));
  }
  if (leaf) cursors_on_page(t, b, 0, a, a_count);
  node_put_count(bn, static_cast<int16_t>(leaf ? 0 : -1));
  node_put_key_start(bn, tree_page_size(t));
  if (ap.release_changed(BTD_MERGE_MOVE) != 1) return release_after(bp, true, BTD_MERGE, -1);
  int16_t r = free_page(t, b, bn);
  return release_after(bp, true, BTD_MERGE, r);
}

// Size of the node that merging a and b would make; -1 on failure.
int merged_size(BtTree* t, int32_t a, int32_t b) {
  PinnedNode ap = node_hold(t, a, BTD_MERGE_SIZE);
  if (!ap) return -1;
  PinnedNode bp = node_hold(t, b, BTD_MERGE_SIZE);
  if (!bp) return release_after(ap, false, BTD_MERGE_SIZE, -1);
  const unsigned char* an = ap.get();
  const unsigned char* bn = bp.get();
  const int ac = node_count(an), bc = node_count(bn);
  int size = node_span_bytes(an, 0, ac - 1) + node_span_bytes(bn, 0, bc - 1) + kNodeHeader;
  if (node_is_leaf(an)) {
    if (ac > 0 && bc > 0 && slots_keys_equal(t, an, ac - 1, bn, 0)) size -= slot_length(bn, 0);
  } else {
    int32_t leaf;
    if (leftmost_leaf(t, node_first(bn), &leaf) != 1) {
      bp.release(BTD_MERGE_SIZE);
      return release_after(ap, false, BTD_MERGE_SIZE, -1);
    }
    PinnedNode lp = node_hold(t, leaf, BTD_MERGE_SIZE);
    if (!lp || node_count(lp.get()) < 1) {
      if (lp) bt_corrupt(BTD_MERGE_SIZE);
      bp.release(BTD_MERGE_SIZE);
      return release_after(ap, false, BTD_MERGE_SIZE, -1);
    }
    BtEntry f{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, 0};
    bool a_eq = ac > 0 && slot_key_equals(t, &f, an, ac - 1);
    bool b_eq = bc > 0 && slot_key_equals(t, &f, bn, 0);
    if (a_eq && b_eq)
      size += 12 - f.length;
    else if (!a_eq && !b_eq)
      size += 12 + f.length;
    else
      size += 12;
    if (lp.release(BTD_MERGE_SIZE) != 1) size = -1;
  }
  if (bp.release(BTD_MERGE_SIZE) != 1) size = -1;
  if (ap.release(BTD_MERGE_SIZE) != 1) size = -1;
  return size;
}

// Merges b into a when they fit together: 3 merged, 1 not, -1 failure.
int16_t try_merge(BtTree* t, int32_t a, int32_t b) {
  int32_t first;
  int16_t count;
  if (node_get_first(t, a, &first) != 1 || node_get_count(t, a, &count) != 1) return -1;
  if (first != NODE_LEAF_MARK && count == 0) {
    int16_t bcount;
    if (node_get_count(t, b, &bcount) != 1) return -1;
    if (bcount == 0) return merge_into_left(t, b) == 1 ? LEVEL_FREED : -1;
  }
  int size = merged_size(t, a, b);
  if (size < 0) return -1;
  if (size < merge_limit(t)) return merge_into_left(t, b) == 1 ? LEVEL_FREED : -1;
  return LEVEL_DONE;
}

bool page_in_use(BtTree* t, int32_t page, int16_t* r) {
  int32_t first;
  if (node_get_first(t, page, &first) != 1) {
    *r = -1;
    return false;
  }
  return first != 0;
}

// Offers the child at slot s of branch `parent` for merging with its
// neighbours under that parent.
int16_t merge_around(BtTree* t, int32_t parent, int16_t s) {
  if (parent == 0) return 1;
  PinnedNode pp = node_hold(t, parent, BTD_MERGE_AROUND);
  if (!pp) return -1;
  const unsigned char* p = pp.get();
  int16_t r1 = 1, r2 = 1, err = 1;
  int32_t a;
  if (s >= 0) {
    a = branch_child(p, s - 1);
    int32_t d = branch_child(p, s);
    if (page_in_use(t, d, &err)) {
      r1 = try_merge(t, a, d);
      if (r1 == -1) return release_after(pp, false, BTD_MERGE_AROUND, -1);
      if (r1 == 1) return pp.release(BTD_MERGE_AROUND);
    } else if (err == -1) {
      return release_after(pp, false, BTD_MERGE_AROUND, -1);
    }
  } else {
    a = node_first(p);
  }
  if (s < node_count(p) - 1) {
    int32_t b = branch_child(p, s + 1);
    if (page_in_use(t, a, &err)) {
      if (!page_in_use(t, b, &err))
        return release_after(pp, false, BTD_MERGE_AROUND, err == -1 ? -1 : bt_corrupt(BTD_MERGE_AROUND));
      r2 = try_merge(t, a, b);
      if (r2 == -1) return release_after(pp, false, BTD_MERGE_AROUND, -1);
    } else if (err == -1) {
      return release_after(pp, false, BTD_MERGE_AROUND, -1);
    }
  }
  if (pp.release(BTD_MERGE_AROUND) != 1) return -1;
  return (r1 == LEVEL_FREED || r2 == LEVEL_FREED) ? LEVEL_FREED : LEVEL_DONE;
}

int16_t remove_from_leaf(BtTree* t, const BtEntry* e, int32_t page, int32_t parent, int16_t slot) {
  PinnedNode np = node_hold(t, page, BTD_REMOVE);
  if (!np) return -1;
  unsigned char* n = np.get();
  if (!node_is_leaf(n)) return release_after(np, false, BTD_REMOVE, bt_corrupt(BTD_REMOVE));
  int16_t pos;
  if (node_search_entry(t, e, n, &pos) != 0) {
    np.release(BTD_REMOVE);
    return bt_fail(BTE_PAIR_ABSENT, BTD_REMOVE);
  }
  int16_t r = LEVEL_DONE;
  if (node_count(n) > 1) {
    node_remove_keep_cursors(t, page, n, pos);
  } else {
    node_remove_keep_cursors(t, page, n, pos);
    if (free_page(t, page, n) != 1) return release_after(np, true, BTD_REMOVE, -1);
    r = LEVEL_FREED;
  }
  if (r != LEVEL_FREED && node_used_bytes(t, n) < merge_limit(t)) {
    int16_t rr = merge_around(t, parent, slot);
    if (rr == -1)
      r = -1;
    else if (rr == LEVEL_FREED)
      r = LEVEL_FREED;
  }
  return release_after(np, true, BTD_REMOVE, r);
}

// Drops branch `page`'s references to freed children, then rebalances.
int16_t drop_freed_children(BtTree* t, int32_t page, int16_t s, int32_t parent, int16_t slot) {
  PinnedNode pp = node_hold(t, page, BTD_MERGE_AROUND);
  if (!pp) return -1;
  unsigned char* p = pp.get();
  int16_t err = 1;
  int i = s - 1 < -1 ? -1 : s - 1;
  if (page_in_use(t, branch_child(p, i), &err)) {
    ++i;
    if (i < node_count(p) && page_in_use(t, branch_child(p, i), &err)) ++i;
  }
  if (err == -1) return release_after(pp, false, BTD_MERGE_AROUND, -1);
  int32_t live = 0;
  if (i >= 0) {
    if (node_get_next(t, branch_child(p, i - 1), &live) != 1)
      return release_after(pp, false, BTD_MERGE_AROUND, -1);
  } else if (node_count(p) > 0) {
    live = slot_child(p, 0);
  }
  while (i < node_count(p) && branch_child(p, i) != live) node_remove_entry(t, p, i);
  int16_t r = LEVEL_DONE;
  // A root left with one child gives way to it; a root left with none (its
  // only child was freed) empties the tree.
  if (parent == 0 && node_count(p) <= 0) r = LEVEL_FREED;
  if (parent != 0 && node_count(p) == -1) {
    if (free_page(t, page, p) != 1) return release_after(pp, true, BTD_MERGE_AROUND, -1);
    r = LEVEL_FREED;
  }
  if (pp.release_changed(BTD_MERGE_AROUND) != 1) return -1;
  if (parent != 0 && r == LEVEL_DONE) return merge_around(t, parent, slot);
  return r;
}

int16_t shrink_root(BtTree* t) {
  BtFile* f = t->file;
  int32_t old_root = f->root;
  // The root may already be on the free list (a freed leaf): pin it raw.
  unsigned char* n = pool_get_page(f->paged, old_root);
  if (n == nullptr) return bt_fail(BTE_PIN, BTD_SHRINK_ROOT);
  int16_t r = 1;
  if (node_first(n) == 0) {
    f->root = 0;  // the root leaf itself was freed
    --f->height;
  } else if (node_count(n) < 0) {
    f->root = 0;  // a branch root without children: the tree is empty
    f->height = 0;
    r = free_page(t, old_root, n);
  } else {
    f->root = node_first(n);
    --f->height;
    r = free_page(t, old_root, n);
  }
  if (pool_release_changed(f->paged, n, 0) != 1 && r != -1)
    return bt_fail(BTE_RELEASE_CHANGED, BTD_SHRINK_ROOT);
  return r;
}

// Pins a page of the deletion's walk once: reads its first word and, in a
// branch, the child for e and its position. Returns 1, or -1 (BTE_PIN or
// BTE_DAMAGED at BTD_GET_FIRST when it cannot be had, BTE_DAMAGED at
// `free_detail` for a free page, at BTD_CHILD for a damaged branch).
int16_t walk_step(BtTree* t, const BtEntry* e, int32_t page, int16_t free_detail, int32_t* first,
                  int32_t* child, int16_t* s) {
  PinnedNode p = node_hold(t, page, BTD_GET_FIRST, true);
  if (!p) return -1;
  walk_add(t, page);
  *first = node_first(p.get());
  if (*first == 0) {
    p.release(BTD_GET_FIRST);
    return bt_corrupt(free_detail);
  }
  if (*first != NODE_LEAF_MARK) {
    *child = branch_child_in(t, e, p.get(), s);
    if (*child == -1) {
      p.release(BTD_CHILD);
      return -1;
    }
    return p.release(BTD_CHILD);
  }
  return p.release(BTD_GET_FIRST);
}

// Descent through branch `page`, whose child for e, `child` at position s,
// was found in the pin that read it.
int16_t descend(BtTree* t, const BtEntry* e, int32_t page, int32_t child, int16_t s, int32_t parent,
                int16_t slot, int depth) {
  if (depth > kMaxDepth) return bt_corrupt(BTD_REMOVE);
  int32_t first, grandchild = 0;
  int16_t gs = 0;
  if (walk_step(t, e, child, BTD_REMOVE, &first, &grandchild, &gs) != 1) return -1;
  int16_t r;
  if (first == NODE_LEAF_MARK)
    r = remove_from_leaf(t, e, child, page, s);
  else
    r = descend(t, e, child, grandchild, gs, page, s, depth + 1);
  if (r == LEVEL_FREED) r = drop_freed_children(t, page, s, parent, slot);
  return r;
}

// When the handle's cursor stands on the pair and its leaf, without it,
// keeps other entries and stays at or above the merge limit, the walk would
// only take the pair out of that leaf: it is taken out there without the
// walk. Returns 0 when this does not apply (nothing changed, the codes as
// they were), else the removal's result.
int16_t delete_at_cursor(BtTree* t, const BtEntry* e) {
  if (t->state != BT_ON_KEY) return 0;
  const BtCodes saved = bt_codes();
  const int32_t page = t->page;
  PinnedNode lp = node_hold(t, page, BTD_REMOVE);
  if (!lp) {
    bt_restore_codes(saved);
    return 0;
  }
  unsigned char* n = lp.get();
  const int i = t->slot;
  if (!node_is_leaf(n) || i < 0 || i >= node_count(n) || node_count(n) < 2 ||
      entry_compare(t, e->key, e->length, e->address, slot_key(n, i), slot_length(n, i),
                    slot_address(n, i)) != 0)
    return 0;
  // What the leaf uses without the entry: one slot less, and its key bytes
  // unless a neighbour shares them.
  const int without =
      node_used_bytes(t, n) - node_slot_size(n) - (slot_key_shared(n, i) ? 0 : slot_length(n, i));
  if (without < merge_limit(t)) return 0;
  node_remove_keep_cursors(t, page, n, i);
  return lp.release_changed(BTD_REMOVE);
}

int16_t delete_entry(BtTree* tree, const void* key, int16_t length, int32_t address) {
  BtEntry e{static_cast<const unsigned char*>(key), length, address, 0, 0};
  BtFile* f = tree->file;
  if (f->root == 0) return bt_fail(BTE_EMPTY, BTD_DELETE_EMPTY);
  WalkScope walk(tree);
  int32_t first, child = 0;
  int16_t s = 0;
  if (walk_step(tree, &e, f->root, BTD_DELETE_ROOT, &first, &child, &s) != 1) return -1;
  int16_t r;
  if (first == NODE_LEAF_MARK)
    r = remove_from_leaf(tree, &e, f->root, 0, 0);
  else
    r = descend(tree, &e, f->root, child, s, 0, 0, 0);
  if (r == LEVEL_FREED) r = shrink_root(tree);
  return r == -1 ? -1 : 1;
}

}  // namespace

int16_t bt_delete(BtTree* tree, const void* key, int16_t length, int32_t address) {
  bt_lastop = OP_DELETE;
  if (!bt_check_handle(tree)) return -1;
  tail_forget(tree->file);
  ChangeWatch watch(tree);
  return watch.done(delete_entry(tree, key, length, address));
}

int16_t bt_delete_here(BtTree* tree, const void* key, int16_t length, int32_t address) {
  bt_lastop = OP_DELETE;
  if (!bt_check_handle(tree)) return -1;
  tail_forget(tree->file);  // as every deletion does
  if (tree->file->root != 0) {
    ChangeWatch watch(tree);
    BtEntry e{static_cast<const unsigned char*>(key), length, address, 0, 0};
    const int16_t r = delete_at_cursor(tree, &e);
    if (r != 0) return watch.done(r);
  }
  return bt_delete(tree, key, length, address);  // nothing changed yet
}
