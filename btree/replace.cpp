// SPDX-License-Identifier: MIT
// Replacement: exchanging one (key, address) pair for another in one call,
// in place when both belong in the same leaf and the new one fits there,
// otherwise as a deletion followed by an insertion.
#include <cstring>

#include "btree/tree_ops.h"

namespace {

// Walks to the leaf that holds, or would hold, the pair. 2 present, 3 absent
// (with BTE_PAIR_ABSENT at BTD_DESCEND set as the walk's verdict), -1
// failure (BTE_EMPTY at BTD_DESCEND, or the descent's codes).
int16_t locate(BtTree* t, const unsigned char* key, int16_t length, int32_t address, int32_t* leaf,
               int16_t* slot) {
  if (t->file->root == 0) return bt_fail(BTE_EMPTY, BTD_DESCEND);
  int code;
  int32_t next;
  if (descend_to_leaf(t, key, length, address, leaf, &code, slot, &next) != 1) return -1;
  if (code == 0) return 2;
  bt_fail(BTE_PAIR_ABSENT, BTD_DESCEND);
  return 3;
}

// In one leaf: removes the old entry at op and inserts the new one, in
// place when it fits (the new pair's position np was found with the old
// entry still there), else through bt_insert. Releases lp.
int16_t replace_in_leaf(BtTree* t, const BtEntry* e, int32_t page, PinnedNode& lp, int16_t op, int16_t np) {
  unsigned char* n = lp.get();
  node_remove_keep_cursors(t, page, n, op);
  if (op < np) --np;
  if (node_count(n) == 0 || node_run_fits(t, e, n, np, 0, node_count(n) - 1)) {
    node_insert_keep_cursors(t, e, page, n, np);
    return lp.release_changed(BTD_DESCEND);
  }
  int16_t r = bt_insert(t, e->key, e->length, e->address, e->duplicates);
  bt_lastop = OP_REPLACE;
  if (r != 1) return release_after(lp, true, BTD_DESCEND, -1);
  return lp.release_changed(BTD_DESCEND);
}

// When the handle's cursor, on a key, designates exactly the pair, moves
// it on to the following entry in the same pin: 1. Returns 0 when it does
// not (or its page cannot be read: the codes as they were).
int16_t advance_off_pair(BtTree* t, const unsigned char* key, int16_t length, int32_t address) {
  const BtCodes saved = bt_codes();
  PinnedNode lp = node_hold(t, t->page, BTD_DESCEND);
  bt_restore_codes(saved);
  if (!lp) return 0;
  const unsigned char* n = lp.get();
  const int i = t->slot;
  if (!node_is_leaf(n) || i < 0 || i >= node_count(n) ||
      entry_compare(t, key, length, address, slot_key(n, i), slot_length(n, i), slot_address(n, i)) != 0)
    return 0;
  cursor_advance_in(t, n);
  return lp.release(BTD_DESCEND) == 1 ? 1 : -1;
}

// When the handle's cursor is on the old pair and the new pair lies
// between two entries of that leaf, the leaf is the one both walks would
// reach: the replacement is made there without a walk. Returns 0 when this
// does not apply (nothing changed, the codes as they were), else the
// result of the replacement.
int16_t cursor_fast_path(BtTree* t, const BtEntry* e, const unsigned char* ok, int16_t old_length,
                         int32_t old_address) {
  if (t->state != BT_ON_KEY) return 0;
  const BtCodes saved = bt_codes();
  PinnedNode lp = node_hold(t, t->page, BTD_DESCEND);
  if (!lp) {
    bt_restore_codes(saved);
    return 0;
  }
  const unsigned char* n = lp.get();
  const int count = node_count(n), op = t->slot;
  if (!node_is_leaf(n) || op < 0 || op >= count ||
      entry_compare(t, ok, old_length, old_address, slot_key(n, op), slot_length(n, op),
                    slot_address(n, op)) != 0)
    return 0;
  int16_t np;
  int c = node_search_entry(t, e, n, &np);
  if (c == 0) {  // the new pair is present already
    lp.release(BTD_DESCEND);
    return bt_fail(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
  }
  if (c > 0 || np == 0) return 0;  // beyond this leaf's entries: the walk decides
  if (node_duplicate_refused(t, e, n, np)) {
    lp.release(BTD_DESCEND);
    return bt_fail(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  }
  return replace_in_leaf(t, e, t->page, lp, static_cast<int16_t>(op), np);
}

int16_t replace_entry(BtTree* tree, const void* old_key, int16_t old_length, int32_t old_address,
                      const void* new_key, int16_t new_length, int32_t new_address, int16_t duplicates) {
  int16_t page_size = g_bt.page_size < tree->file->page_size ? g_bt.page_size : tree->file->page_size;
  if (new_length > key_limit(page_size) || new_length < 0) return -1;
  auto* ok = static_cast<const unsigned char*>(old_key);
  auto* nk = static_cast<const unsigned char*>(new_key);
  int32_t leaf;
  int16_t slot;
  if (entry_compare(tree, ok, old_length, old_address, nk, new_length, new_address) == 0) {
    if (tree->state != BT_ON_KEY) return 1;
    // The cursor on the pair itself: the walk would end there.
    const int16_t moved = advance_off_pair(tree, ok, old_length, old_address);
    if (moved != 0) return moved;
    if (locate(tree, ok, old_length, old_address, &leaf, &slot) != 2) return -1;
    if (tree->page == leaf && tree->slot == slot && bt_cursor_advance(tree) == -1) return -1;
    return 1;
  }
  BtEntry e{nk, new_length, new_address, duplicates, 0};
  int16_t r = cursor_fast_path(tree, &e, ok, old_length, old_address);
  if (r != 0) return r;
  int32_t nl;
  int16_t np;
  if (locate(tree, nk, new_length, new_address, &nl, &np) != 3)
    return bt_fail(BTE_PAIR_PRESENT, BTD_ADD_ENTRY);
  PinnedNode lp = node_hold(tree, nl, BTD_DESCEND);
  if (!lp) return -1;
  if (node_duplicate_refused(tree, &e, lp.get(), np)) {
    lp.release(BTD_DESCEND);
    return bt_fail(BTE_DUPLICATE_KEY, BTD_ADD_ENTRY);
  }
  // The pairs are unique in the tree: the old one shares the new one's
  // leaf exactly when that leaf holds it.
  int16_t op;
  if (node_search(tree, ok, old_length, old_address, lp.get(), &op) == 0)
    return replace_in_leaf(tree, &e, nl, lp, op, np);
  // Another leaf. The new pair's leaf is let go before the removal's walk,
  // which then has every buffer; its image is kept to tell afterwards
  // whether the removal left it as it was, in the pool's scratch image
  // (neither the removal nor the insertion uses it). The removal finds the
  // old pair itself: when it is absent nothing has changed.
  const int16_t size = tree->file->page_size;
  unsigned char* const leaf_before = pool_scratch(tree->file->paged->pool);
  std::memcpy(leaf_before, lp.get(), static_cast<size_t>(size));
  if (lp.release(BTD_DESCEND) != 1) return -1;
  // A cursor on the old pair takes it out where it stands, without a walk
  // (the tree is the same either way).
  r = bt_delete_here(tree, ok, old_length, old_address);
  bt_lastop = OP_REPLACE;
  if (r != 1) {
    if (bt_errno == BTE_PAIR_ABSENT) bt_fail(BTE_PAIR_ABSENT, BTD_DESCEND);
    return -1;
  }
  // The removal left the new pair's leaf as it was: the pair still belongs
  // there, at the same position, and goes straight in when it fits.
  const BtCodes saved = bt_codes();
  lp = node_hold(tree, nl, BTD_DESCEND);
  if (lp && std::memcmp(leaf_before, lp.get(), static_cast<size_t>(size)) == 0) {
    unsigned char* n = lp.get();
    if (node_count(n) == 0 || node_run_fits(tree, &e, n, np, 0, node_count(n) - 1)) {
      node_insert_keep_cursors(tree, &e, nl, n, np);
      return lp.release_changed(BTD_DESCEND);
    }
  }
  if (lp) {
    if (lp.release(BTD_DESCEND) != 1) return -1;
  } else {
    bt_restore_codes(saved);  // freed by the removal, or not available: the insertion's own walk decides
  }
  r = bt_insert(tree, nk, new_length, new_address, duplicates);
  bt_lastop = OP_REPLACE;
  return r == 1 ? 1 : -1;
}

}  // namespace

int16_t bt_replace(BtTree* tree, const void* old_key, int16_t old_length, int32_t old_address,
                   const void* new_key, int16_t new_length, int32_t new_address, int16_t duplicates) {
  bt_lastop = OP_REPLACE;
  if (!bt_check_handle(tree)) return -1;
  ChangeWatch watch(tree);
  return watch.done(
      replace_entry(tree, old_key, old_length, old_address, new_key, new_length, new_address, duplicates));
}
