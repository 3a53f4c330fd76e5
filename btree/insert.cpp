// SPDX-License-Identifier: MIT
// Insertion: the walk down to the leaf, duplicate checks, the room test,
// placing an entry, starting a tree, page allocation, and the public calls.
// Making room is split.cpp's, the parents' separators resync.cpp's, the
// rightmost path tail.cpp's (see insert.h).
#include "btree/insert.h"

#include <utility>

int room_for_leftmost(BtTree* t, const unsigned char* n, int16_t detail) {
  const int count = node_count(n);
  int32_t leaf;
  if (leftmost_leaf(t, node_first(n), &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, detail);
  if (!lp) return -1;
  if (node_count(lp.get()) < 1) return bt_corrupt(detail);
  BtEntry sep{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, 0};
  int fits = node_run_fits(t, &sep, n, 0, 0, count - 1);
  return lp.release(detail) == 1 ? fits : -1;
}

int16_t entry_position(BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* pos) {
  if (node_search_entry(t, e, n, pos) == 0) {
    bt_fail(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
    return 0;
  }
  if (!node_is_leaf(n) && *pos == 0) {
    int order;
    if (branch_compare_leftmost(t, e, n, &order) != 1) return -1;
    if (order == 0) {
      bt_fail(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
      return 0;
    }
    if (order < 0) *pos = -1;
  }
  return 1;
}

BtEntry entry_of_slot(const unsigned char* n, int i) {
  BtEntry x{slot_key(n, i), slot_length(n, i), slot_address(n, i), 1, 0};
  if (!node_is_leaf(n)) x.child = slot_child(n, i);
  return x;
}

int16_t add_entry_pinned(Insertion& op, const BtEntry* e, int32_t page, PinnedNode& np, int32_t parent,
                         int16_t slot) {
  BtTree* const t = op.t;
  unsigned char* n = np.get();
  int16_t pos;
  int16_t found = entry_position(t, e, n, &pos);
  if (found != 1) return release_after(np, false, BTD_ADD_ENTRY, -1);
  if (node_is_leaf(n) && node_duplicate_refused(t, e, n, pos)) {
    np.release(BTD_ADD_ENTRY);
    return bt_fail(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  }
  int room = room_for(t, e, n, pos, BTD_ADD_ENTRY);
  if (room < 0) return release_after(np, false, BTD_ADD_ENTRY, -1);
  int16_t r;
  if (room == 0) {
    r = make_room(op, e, page, n, pos, parent, slot);
  } else {
    r = node_insert_keep_cursors(t, e, page, n, pos) == 1 ? LEVEL_DONE : -1;
  }
  return release_after(np, true, BTD_ADD_ENTRY, r);
}

namespace {

// Descent through branch `page` (whose parent is `parent` at `slot`), whose
// child for e, `child` at position s, was found in the pin that read it.
int16_t descend_branch(Insertion& op, const BtEntry* e, int32_t page, int32_t child, int16_t s,
                       int32_t parent, int16_t slot, int depth) {
  BtTree* const t = op.t;
  if (depth > kMaxDepth) return bt_corrupt(BTD_ADD_ENTRY);
  int32_t first, grandchild = 0;
  int16_t gs = 0;
  PinnedNode cp = walk_step(t, e, child, &first, &grandchild, &gs);
  if (!cp) return -1;
  int16_t r;
  if (first == NODE_LEAF_MARK) {
    if (child == t->file->last_leaf) tail_reached(op);
    r = add_entry_pinned(op, e, child, cp, page, s);
  } else {
    if (cp.release(BTD_CHILD) != 1) return -1;
    r = descend_branch(op, e, child, grandchild, gs, page, s, depth + 1);
  }
  if (level_needs_resync(r)) {
    op.resync_top = depth;
    r = resync_parent(op, page, s, parent, slot);
  }
  return r;
}

int16_t start_tree(Insertion& op, const BtEntry* e) {
  BtTree* const t = op.t;
  BtFile* f = t->file;
  int32_t page;
  unsigned char* n = bt_alloc_page(t, &page);
  if (n == nullptr) return bt_fail_here(BTD_START_TREE);
  leaf_init(n, 0, 0, f->page_size);
  if (pool_release_changed(f->paged, n, 0) != 1) return bt_fail(BTE_RELEASE_CHANGED, BTD_START_TREE);
  f->root = f->first_leaf = f->last_leaf = page;
  f->height = 1;
  return add_entry(op, e, page, 0, 0) == LEVEL_DONE ? 1 : -1;
}

}  // namespace

unsigned char* bt_alloc_page(BtTree* t, int32_t* page) {
  BtFile* f = t->file;
  tail_forget(f);
  if (f->free_head != 0) {
    int32_t p = f->free_head;
    if (p < 1 || p > f->highest) {
      bt_corrupt(BTD_ALLOC_PAGE);
      return nullptr;
    }
    unsigned char* img = pool_get_page(f->paged, p);
    if (img == nullptr) {
      bt_fail(BTE_PIN, BTD_ALLOC_PAGE);
      return nullptr;
    }
    if (node_first(img) != 0) {  // the free list leads into a live node
      pool_release_page(f->paged, img);
      bt_corrupt(BTD_ALLOC_PAGE);
      return nullptr;
    }
    f->free_head = node_prev(img);
    *page = p;
    return img;
  }
  if (f->highest == INT32_MAX) {
    bt_fail(BTE_NEW_PAGE, BTD_ALLOC_PAGE);
    return nullptr;
  }
  int32_t p = f->highest + 1;
  unsigned char* img = pool_new_page(f->paged, p);
  if (img == nullptr) {
    bt_fail(BTE_NEW_PAGE, BTD_ALLOC_PAGE);
    return nullptr;
  }
  // The header names the page only once the file holds it: a write that
  // fails (a full disk) leaves the highest page number as it was.
  if (pool_release_changed(f->paged, img, 1) != 1) {
    bt_fail(BTE_RELEASE_CHANGED, BTD_ALLOC_PAGE);
    return nullptr;
  }
  f->highest = p;
  img = pool_get_page(f->paged, p);
  if (img == nullptr) {
    bt_fail(BTE_PIN, BTD_ALLOC_PAGE);
    return nullptr;
  }
  *page = p;
  return img;
}

namespace {

// The descent from the root: the root's level result, or -1.
int16_t descend_from_root(Insertion& op, const BtEntry* e) {
  BtTree* const tree = op.t;
  BtFile* f = tree->file;
  tail_forget(f);
  op.begin_walk(nullptr);
  int32_t first, child = 0;
  int16_t s = 0;
  PinnedNode rp = walk_step(tree, e, f->root, &first, &child, &s);
  if (!rp) return -1;
  if (first == NODE_LEAF_MARK) return add_entry_pinned(op, e, f->root, rp, 0, 0);
  if (rp.release(BTD_CHILD) != 1) return -1;
  return descend_branch(op, e, f->root, child, s, 0, 0, 0);
}

// A key must fit an empty branch of the pool's pages and of this file's.
bool key_fits(const BtTree* tree, int16_t length) {
  const int16_t page_size = g_bt.page_size < tree->file->page_size ? g_bt.page_size : tree->file->page_size;
  return length >= 0 && length <= key_limit(page_size);
}

int16_t insert_entry(BtTree* tree, const void* key, int16_t length, int32_t address, int16_t duplicates) {
  if (!key_fits(tree, length)) return -1;
  BtEntry e{static_cast<const unsigned char*>(key), length, address, duplicates, 0};
  BtFile* f = tree->file;
  Insertion op(tree);
  if (f->root == 0) return start_tree(op, &e);
  WalkScope walk(tree);
  int16_t r = 0;
  if (f->tail.levels >= 2) {
    const TailPath tail = f->tail;  // an allocation forgets the file's
    r = insert_at_tail(op, &e, tail);
    if (r == 0) walk.restart();
  }
  if (r == 0) r = descend_from_root(op, &e);
  if (r == -1 || (level_needs_resync(r) && grow_root(op) != 1)) {
    tail_forget(f);
    return -1;
  }
  // Making room read neighbours of the walk, which took buffers from its
  // upper levels. The walk's pages still held are made the most recently
  // used, root first, so that those neighbours, not the levels every
  // insertion passes through, are the next to be reused.
  // A leaf made by a split that took the new entry is made newer still:
  // a rising key's next insertion passes it, not the leaf split.
  if (op.made_room) walk_touch(tree);
  if (op.new_leaf != 0) pool_touch_page(f->paged, op.new_leaf);
  if (f->tail.levels == 0 && op.tail_before.levels != 0) tail_rederive(op);
  return 1;
}

// The insertion made in the leaf under near's cursor when the pair lies
// strictly between two of its entries, so that this leaf is the one the
// walk would reach, and fits there. Returns 0 when this does not apply
// (nothing changed, the codes as they were), else the insertion's result.
int16_t insert_at_cursor(BtTree* tree, const BtTree* near, const BtEntry* e) {
  if (near == nullptr || near->file != tree->file || near->state != BT_ON_KEY) return 0;
  const BtCodes saved = bt_codes();
  PinnedNode lp = node_hold(tree, near->page, BTD_ADD_ENTRY);
  if (!lp) {
    bt_restore_codes(saved);
    return 0;
  }
  unsigned char* n = lp.get();
  int16_t pos;
  const int c = node_is_leaf(n) ? node_search_entry(tree, e, n, &pos) : 1;
  if (c == 0) {
    lp.release(BTD_ADD_ENTRY);
    return bt_fail(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
  }
  if (c > 0 || pos == 0) return 0;  // at an end of the leaf: the walk decides
  if (node_duplicate_refused(tree, e, n, pos)) {
    lp.release(BTD_ADD_ENTRY);
    return bt_fail(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  }
  if (!node_run_fits(tree, e, n, pos, 0, node_count(n) - 1)) return 0;  // a split: the walk makes room
  if (node_insert_keep_cursors(tree, e, near->page, n, pos) != 1)
    return release_after(lp, true, BTD_ADD_ENTRY, -1);
  return lp.release_changed(BTD_ADD_ENTRY);
}

}  // namespace

int16_t bt_insert(BtTree* tree, const void* key, int16_t length, int32_t address, int16_t duplicates) {
  bt_lastop = OP_INSERT;
  if (!bt_check_handle(tree)) return -1;
  ChangeWatch watch(tree);
  return watch.done(insert_entry(tree, key, length, address, duplicates));
}

int16_t bt_insert_near(BtTree* tree, const BtTree* near, const void* key, int16_t length, int32_t address,
                       int16_t duplicates) {
  if (near == nullptr) return bt_insert(tree, key, length, address, duplicates);
  bt_lastop = OP_INSERT;
  if (!bt_check_handle(tree)) return -1;
  const BtCodes saved = bt_codes();
  const bool hint = bt_check_handle(near);  // else no hint: the walk alone
  bt_restore_codes(saved);
  if (hint && key_fits(tree, length)) {
    ChangeWatch watch(tree);
    BtEntry e{static_cast<const unsigned char*>(key), length, address, duplicates, 0};
    const int16_t r = insert_at_cursor(tree, near, &e);
    if (r != 0) return watch.done(r);
  }
  return bt_insert(tree, key, length, address, duplicates);  // nothing changed yet
}
