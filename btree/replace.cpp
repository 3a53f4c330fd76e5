// Replacement: exchanging one (key, address) pair for another in one call,
// in place when both belong in the same leaf and the new one fits there,
// otherwise as a deletion followed by an insertion.
#include "btree/tree_ops.h"

namespace {

// Walks to the leaf that holds, or would hold, the pair. 2 present, 3 absent
// (with 21/20 set as the walk's verdict), -1 failure (19/20 empty, 6/20).
int16_t locate(BtTree* t, const unsigned char* key, int16_t length, int32_t address, int32_t* leaf,
               int16_t* slot) {
  if (t->file->root == 0) return bt_fail(BTE_EMPTY, 20);
  int code;
  int32_t next;
  if (descend_to_leaf(t, key, length, address, leaf, &code, slot, &next) != 1) return -1;
  if (code == 0) return 2;
  bt_fail(BTE_PAIR_ABSENT, 20);
  return 3;
}

}  // namespace

int16_t bt_replace(BtTree* tree, const void* old_key, int16_t old_length, int32_t old_address,
                   const void* new_key, int16_t new_length, int32_t new_address, int16_t duplicates) {
  bt_lastop = OP_REPLACE;
  if (!bt_check_handle(tree)) return -1;
  int16_t page_size = g_bt_pagesize < tree->file->page_size ? g_bt_pagesize : tree->file->page_size;
  if (new_length > page_size - 28 || new_length < 0) return -1;
  auto* ok = static_cast<const unsigned char*>(old_key);
  auto* nk = static_cast<const unsigned char*>(new_key);
  int32_t leaf;
  int16_t slot;
  if (entry_compare(tree, ok, old_length, old_address, nk, new_length, new_address) == 0) {
    if (tree->state != BT_ON_KEY) return 1;
    if (locate(tree, ok, old_length, old_address, &leaf, &slot) != 2) return -1;
    if (tree->page == leaf && tree->slot == slot && bt_cursor_advance(tree) == -1) return -1;
    return 1;
  }
  int32_t nl;
  int16_t np;
  if (locate(tree, nk, new_length, new_address, &nl, &np) != 3) return bt_fail(BTE_PAIR_PRESENT, 21);
  BtEntry e{nk, new_length, new_address, duplicates, 0};
  PinnedNode lp = node_hold(tree, nl, 20);
  if (!lp) return -1;
  unsigned char* n = lp.get();
  if (node_duplicate_refused(tree, &e, n, np)) {
    lp.release(20);
    return bt_fail(BTE_DUPLICATE_KEY, 21);
  }
  int32_t ol;
  int16_t op;
  if (locate(tree, ok, old_length, old_address, &ol, &op) != 2) return release_after(lp, false, 20, -1);
  const bool same_leaf = ol == nl;
  if (same_leaf) {
    node_remove_keep_cursors(tree, nl, n, op);
    if (op < np) --np;
  } else {
    int16_t r = bt_delete(tree, ok, old_length, old_address);
    bt_lastop = OP_REPLACE;
    if (r != 1) return release_after(lp, false, 20, -1);
  }
  if (same_leaf && (node_count(n) == 0 || node_run_fits(tree, &e, n, np, 0, node_count(n) - 1))) {
    node_insert_keep_cursors(tree, &e, nl, n, np);
  } else {
    int16_t r = bt_insert(tree, nk, new_length, new_address, duplicates);
    bt_lastop = OP_REPLACE;
    if (r != 1) return release_after(lp, same_leaf, 20, -1);
  }
  return same_leaf ? lp.release_changed(20) : lp.release(20);
}
