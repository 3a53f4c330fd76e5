// SPDX-License-Identifier: MIT
// Making room in a full node: shifting entries into a sibling under the
// same parent (to the right first, then to the left), and byte-balanced
// splits into a new node that follows the old one in its level's chain.
#include <cstdlib>

#include "btree/insert.h"

namespace {

// Where `child` hangs in branch `parent`: 1 and its position (-1 for the
// leftmost child), 0 when the branch no longer refers to it, -1 on failure.
// Shifts look this up rather than trusting the slot noted on the way down:
// an earlier change of the same resynchronisation may have moved it.
int16_t child_position(BtTree* t, int32_t parent, int32_t child, int16_t detail, int* position) {
  PinnedNode gp = node_hold(t, parent, detail);
  if (!gp) return -1;
  const unsigned char* g = gp.get();
  int found = 0;
  for (int i = -1; i < node_count(g) && found == 0; ++i) {
    if (branch_child(g, i) == child) {
      *position = i;
      found = 1;
    }
  }
  if (gp.release(detail) != 1) return -1;
  return static_cast<int16_t>(found);
}

// Removes G's separator at slot `which` after a shift.
int16_t drop_separator(BtTree* t, int32_t parent, int which, int16_t detail) {
  PinnedNode gp = node_hold(t, parent, detail);
  if (!gp) return -1;
  if (which < 0 || which >= node_count(gp.get())) {
    gp.release(detail);
    return bt_corrupt(detail);
  }
  node_remove_entry(t, gp.get(), which);
  return gp.release_changed(detail);
}

// A shift's result once it has inserted e: LEVEL_PLACED, or -1.
int16_t placed(int16_t inserted) {
  return inserted == 1 ? int16_t{LEVEL_PLACED} : int16_t{-1};
}

// The leaf half of a shift to the right: moves leaf n's last entries, from
// its end down to pos, to the front of its next leaf r (at `right`) while r
// has room, placing e as soon as n has room for it, or at r's front when it
// belongs after all of n's entries. Cursors follow the moved entries.
// Returns 1 (nothing moved), LEVEL_SHIFTED or LEVEL_PLACED.
// On failure: -1 with the codes set; r stays pinned for the caller.
int16_t shift_right_leaf(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                         int32_t right, unsigned char* r) {
  int16_t result = 1;
  for (int i = node_count(n) - 1; i >= pos; --i) {
    BtEntry x = entry_of_slot(n, i);
    int room = room_for(t, &x, r, 0, BTD_SHIFT_RIGHT);
    if (room <= 0) return room < 0 ? int16_t{-1} : result;
    node_insert_keep_cursors(t, &x, right, r, 0);
    node_remove_keep_cursors(t, page, n, i);
    result = LEVEL_SHIFTED;
    room = room_for(t, e, n, pos, BTD_SHIFT_RIGHT);
    if (room < 0) return -1;
    if (room == 1) {
      node_insert_keep_cursors(t, e, page, n, pos);
      return LEVEL_PLACED;
    }
  }
  if (pos == node_count(n)) {
    int room = room_for(t, e, r, 0, BTD_SHIFT_RIGHT);
    if (room < 0) return -1;
    if (room == 1) {
      node_insert_keep_cursors(t, e, right, r, 0);
      result = LEVEL_PLACED;
    }
  }
  return result;
}

// The branch half of a shift to the right: moves branch n's last children,
// from its end down to the child at pos (or 0), into its next branch r as
// r's new leftmost child each, which gives r a separator for its old
// leftmost child; e is placed as in the leaf half (pos -1: a new leftmost
// child of n). Results and failure as the leaf half.
int16_t shift_right_branch(BtTree* t, const BtEntry* e, unsigned char* n, int16_t pos, unsigned char* r) {
  int16_t result = 1;
  for (int i = node_count(n) - 1; i >= (pos > 0 ? pos : 0); --i) {
    BtEntry x = entry_of_slot(n, i);
    int room = room_for(t, &x, r, -1, BTD_SHIFT_RIGHT);
    if (room <= 0) return room < 0 ? int16_t{-1} : result;
    if (node_insert_entry(t, &x, r, -1) != 1) return -1;
    node_remove_entry(t, n, i);
    result = LEVEL_SHIFTED;
    room = room_for(t, e, n, pos, BTD_SHIFT_RIGHT);
    if (room < 0) return -1;
    if (room == 1) return placed(node_insert_entry(t, e, n, pos));
  }
  if (pos == node_count(n)) {
    int room = room_for(t, e, r, -1, BTD_SHIFT_RIGHT);
    if (room < 0) return -1;
    if (room == 1) return placed(node_insert_entry(t, e, r, -1));
  }
  return result;
}

// Makes room in full node n (at `page`, child of `parent`) by moving
// entries into its next sibling under the same parent, and drops the
// sibling's separator in the parent when entries moved (the resync gives
// it again). Returns 1 (no such sibling, or nothing moved), LEVEL_SHIFTED
// or LEVEL_PLACED. On failure: -1, BTD_SHIFT_RIGHT unless a step's own.
int16_t shift_right(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                    int32_t parent) {
  if (parent == 0) return 1;
  int16_t gcount;
  if (node_get_count(t, parent, &gcount) != 1) return bt_fail_here(BTD_SHIFT_RIGHT);
  int at;
  int16_t here = child_position(t, parent, page, BTD_SHIFT_RIGHT, &at);
  if (here < 0) return -1;
  if (here == 0 || at >= gcount - 1) return 1;  // no right sibling under the same parent
  int32_t right_in_parent;
  {
    PinnedNode gp = node_hold(t, parent, BTD_SHIFT_RIGHT);
    if (!gp) return -1;
    right_in_parent = branch_child(gp.get(), at + 1);
    if (gp.release(BTD_SHIFT_RIGHT) != 1) return -1;
  }
  if (right_in_parent != node_next(n)) return 1;  // its separator is gone already
  const int16_t slot = static_cast<int16_t>(at);
  int32_t right = node_next(n);
  if (right == page) return bt_corrupt(BTD_SHIFT_RIGHT);  // a chain that leads back to the node
  PinnedNode rp = node_hold(t, right, BTD_SHIFT_RIGHT);
  if (!rp) return -1;
  int16_t result = node_is_leaf(n) ? shift_right_leaf(t, e, page, n, pos, right, rp.get())
                                   : shift_right_branch(t, e, n, pos, rp.get());
  if (result == -1) return release_after(rp, true, BTD_SHIFT_RIGHT, -1);
  if (result != 1 && drop_separator(t, parent, slot + 1, BTD_SHIFT_RIGHT) != 1)
    return release_after(rp, true, BTD_SHIFT_RIGHT, -1);
  return release_after(rp, true, BTD_SHIFT_RIGHT, result);
}

// Cursors on slot 0 of a leaf, held aside while the leaf is briefly empty.
constexpr int16_t kParkedSlot = INT16_MIN;

void park_cursors(BtTree* t, int32_t page) {
  for (BtTree* h = g_bt.trees; h != nullptr; h = h->next)
    if (h->file == t->file && h->state == BT_ON_KEY && h->page == page && h->slot == 0) h->slot = kParkedSlot;
}

void unpark_cursors(BtTree* t, int32_t page, int slot) {
  for (BtTree* h = g_bt.trees; h != nullptr; h = h->next)
    if (h->file == t->file && h->state == BT_ON_KEY && h->page == page && h->slot == kParkedSlot)
      h->slot = static_cast<int16_t>(slot);
}

// The leaf half of a shift to the left: moves leaf n's first entries, those
// before pos, to the end of its previous leaf l (at `left`) while l has
// room, placing e as soon as n has room for it, or at l's end when it
// belongs before all of n's entries. Cursors follow the moved entries.
// Returns 1 (nothing moved), LEVEL_SHIFTED or LEVEL_PLACED; cannot fail.
int16_t shift_left_leaf(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                        int32_t left, unsigned char* l) {
  int16_t result = 1;
  while (pos > 0) {
    BtEntry x = entry_of_slot(n, 0);
    if (room_for(t, &x, l, node_count(l), BTD_SHIFT_LEFT) != 1) break;
    node_insert_keep_cursors(t, &x, left, l, node_count(l));
    // Moving N's last entry away leaves it empty for a moment; its cursors
    // then wait for the new entry, which follows the moved one, instead
    // of running off to the next leaf.
    const bool emptied = node_count(n) == 1;
    if (emptied) park_cursors(t, page);
    node_remove_keep_cursors(t, page, n, 0);
    result = LEVEL_SHIFTED;
    --pos;
    if (room_for(t, e, n, pos, BTD_SHIFT_LEFT) == 1) {
      node_insert_keep_cursors(t, e, page, n, pos);
      if (emptied) unpark_cursors(t, page, pos);
      return LEVEL_PLACED;
    }
  }
  if (pos == 0 && room_for(t, e, l, node_count(l), BTD_SHIFT_LEFT) == 1) {
    node_insert_keep_cursors(t, e, left, l, node_count(l));
    result = LEVEL_PLACED;
  }
  return result;
}

// The branch half of a shift to the left: moves branch n's leftmost
// children, up to the child at pos, to the end of its previous branch l,
// each with a separator taken from the first entry of its leftmost leaf;
// e is placed as in the leaf half (pos -1: a new leftmost child of n).
// Returns 1 (nothing moved), LEVEL_SHIFTED or LEVEL_PLACED.
// On failure: -1 with the codes set (BTD_SHIFT_LEFT for its own pins).
int16_t shift_left_branch(BtTree* t, const BtEntry* e, unsigned char* n, int16_t pos, unsigned char* l) {
  int16_t result = 1;
  while (pos >= 0) {
    int32_t leaf;
    if (leftmost_leaf(t, node_first(n), &leaf) != 1) return -1;
    PinnedNode sp = node_hold(t, leaf, BTD_SHIFT_LEFT);
    if (!sp) return -1;
    if (node_count(sp.get()) < 1) return release_after(sp, false, BTD_SHIFT_LEFT, bt_corrupt(BTD_SHIFT_LEFT));
    BtEntry x{slot_key(sp.get(), 0), slot_length(sp.get(), 0), slot_address(sp.get(), 0), 1, node_first(n)};
    int room = room_for(t, &x, l, node_count(l), BTD_SHIFT_LEFT);
    if (room != 1) {
      sp.release(BTD_SHIFT_LEFT);
      if (room < 0) return -1;
      return result;
    }
    if (node_insert_entry(t, &x, l, node_count(l)) != 1) return -1;
    if (sp.release(BTD_SHIFT_LEFT) != 1) return -1;
    node_remove_entry(t, n, -1);
    result = LEVEL_SHIFTED;
    --pos;
    room = room_for(t, e, n, pos, BTD_SHIFT_LEFT);
    if (room < 0) return -1;
    if (room == 1) return placed(node_insert_entry(t, e, n, pos));
  }
  if (pos == -1) {
    int room = room_for(t, e, l, node_count(l), BTD_SHIFT_LEFT);
    if (room < 0) return -1;
    if (room == 1) return placed(node_insert_entry(t, e, l, node_count(l)));
  }
  return result;
}

// Makes room in full node n (at `page`, child of `parent`) by moving
// entries into its previous sibling under the same parent, and drops n's
// separator in the parent when entries moved. Returns 1 (no such sibling,
// or nothing moved), LEVEL_SHIFTED or LEVEL_PLACED.
// On failure: -1, BTD_SHIFT_LEFT unless a step's own.
int16_t shift_left(Insertion& op, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                   int32_t parent) {
  BtTree* const t = op.t;
  if (parent == 0) return 1;
  int at;
  int16_t here = child_position(t, parent, page, BTD_SHIFT_LEFT, &at);
  if (here < 0) return -1;
  if (here == 0 || at < 0) return 1;  // the parent's leftmost child, or no longer referred to
  const int16_t slot = static_cast<int16_t>(at);
  int32_t left = node_prev(n);
  if (left == page) return bt_corrupt(BTD_SHIFT_LEFT);
  PinnedNode lp = node_hold(t, left, BTD_SHIFT_LEFT);
  if (!lp) return -1;
  op.left_link = LeftLink{left, node_next(lp.get())};
  int16_t result = node_is_leaf(n) ? shift_left_leaf(t, e, page, n, pos, left, lp.get())
                                   : shift_left_branch(t, e, n, pos, lp.get());
  if (result == -1) return release_after(lp, true, BTD_SHIFT_LEFT, -1);
  if (result != 1 && drop_separator(t, parent, slot, BTD_SHIFT_LEFT) != 1)
    return release_after(lp, true, BTD_SHIFT_LEFT, -1);
  return release_after(lp, true, BTD_SHIFT_LEFT, result);
}

// Makes the empty node that follows n in its level's chain.
int16_t new_sibling(BtTree* t, int32_t page, unsigned char* n) {
  int32_t m;
  unsigned char* mi = bt_alloc_page(t, &m);
  if (mi == nullptr) return -1;
  const int16_t p = tree_page_size(t);
  int32_t next = node_next(n);
  if (node_is_leaf(n))
    leaf_init(mi, page, next, p);
  else
    branch_init(mi, node_first(n), page, next, p);
  if (pool_release_changed(t->file->paged, mi, 0) != 1) return bt_fail(BTE_RELEASE_CHANGED, BTD_ALLOC_PAGE);
  if (next == 0 && node_is_leaf(n)) t->file->last_leaf = m;
  if (next != 0 && node_set_prev(t, next, m) != 1) return -1;
  node_put_next(n, m);
  return 1;
}

// Moves the last k entries of the node at `page` into its (empty) next node.
int16_t move_tail(BtTree* t, int32_t page, int k) {
  if (k == 0) return 1;
  PinnedNode np = node_hold(t, page, BTD_MOVE_TAIL);
  if (!np) return -1;
  unsigned char* n = np.get();
  int32_t mpage = node_next(n);
  PinnedNode mp = node_hold(t, mpage, BTD_MOVE_TAIL);
  if (!mp) return release_after(np, false, BTD_MOVE_TAIL, -1);
  unsigned char* m = mp.get();
  const int p = tree_page_size(t);
  const int s = node_slot_size(n);
  const int count = node_count(n);
  const int a = count - k;
  const bool leaf = node_is_leaf(n);
  const int first_moved = leaf ? a : a + 1;
  // Key bytes of the moved slots end at P; the block keeps its offsets.
  const int block = first_moved < count ? slot_offset(n, first_moved) : p;
  std::memcpy(m + block, n + block, static_cast<size_t>(p - block));
  node_put_key_start(m, static_cast<int16_t>(block));
  std::memcpy(slot_at(m, 0), slot_at(n, first_moved),
              static_cast<size_t>(count - first_moved) * static_cast<size_t>(s));
  if (!leaf) node_set_first_word(m, slot_child(n, a));
  node_put_count(m, static_cast<int16_t>(count - first_moved));
  // What stays in n is packed up against the end of the page again.
  const int ks = node_key_start(n);
  const int end = a > 0 ? slot_offset(n, a - 1) + slot_length(n, a - 1) : ks;
  const int delta = p - end;
  std::memmove(n + ks + delta, n + ks, static_cast<size_t>(end - ks));
  std::memset(n + ks, 0, static_cast<size_t>(delta));
  node_put_key_start(n, static_cast<int16_t>(ks + delta));
  for (int j = 0; j < a; ++j) put16(slot_at(n, j), static_cast<int16_t>(slot_offset(n, j) + delta));
  std::memset(slot_at(n, a), 0, static_cast<size_t>(k) * static_cast<size_t>(s));
  node_put_count(n, static_cast<int16_t>(a));
  if (leaf) cursors_on_page(t, page, a, mpage, -a);
  if (mp.release_changed(BTD_MOVE_TAIL) != 1) return release_after(np, true, BTD_MOVE_TAIL, -1);
  return np.release_changed(BTD_MOVE_TAIL);
}

// Size that entry n - 1 adds to the right part of a split (E going right).
int size_to_right(const BtTree* t, const BtEntry* e, const unsigned char* node, int n, int pos) {
  const int count = node_count(node);
  auto len = [&](int i) { return static_cast<int>(slot_length(node, i)); };
  auto share = [&](int i, int j) {
    return slot_length(node, i) > 0 && slot_offset(node, i) == slot_offset(node, j) &&
           slot_length(node, i) == slot_length(node, j);
  };
  if (node_is_leaf(node)) {
    if (n == pos) return slot_key_equals(t, e, node, n - 1) ? 8 : 8 + len(n - 1);
    return share(n - 1, n) ? 8 : 8 + len(n - 1);
  }
  if (n == pos && n == count) return 12 + e->length;
  if (n == pos) return slot_key_equals(t, e, node, n) ? 12 : 12 + e->length;
  if (n + 1 == pos) return slot_key_equals(t, e, node, n) ? 12 : 12 + len(n);
  return share(n, n + 1) ? 12 : 12 + len(n - 1);
}

// Size that entry n adds to the left part of a split (E staying).
int size_to_left(const BtTree* t, const BtEntry* e, const unsigned char* node, int n, int pos) {
  const int s = node_slot_size(node);
  if (n == pos) return slot_key_equals(t, e, node, n) ? s : s + slot_length(node, n);
  bool shared = slot_length(node, n) > 0 && slot_offset(node, n - 1) == slot_offset(node, n) &&
                slot_length(node, n - 1) == slot_length(node, n);
  return shared ? s : s + slot_length(node, n);
}

int16_t split(Insertion& op, const BtEntry* e, int32_t page, unsigned char* node, int16_t at, int32_t parent,
              int16_t slot) {
  BtTree* const t = op.t;
  const int p = tree_page_size(t);
  const int s = node_slot_size(node);
  const int count = node_count(node);
  const bool leaf = node_is_leaf(node);
  const int limit = p - kNodeHeader;
  // A new leftmost child of a branch lands in slot 0 and must stay here.
  const bool new_leftmost = at < 0;
  const int pos = new_leftmost ? 0 : at;
  auto right_span = [&](int from) { return node_span_bytes(node, leaf ? from : from + 1, count - 1); };
  int left_bytes = node_span_bytes(node, 0, pos - 1);
  int right_bytes = right_span(pos);
  bool go_right = false;
  if (!new_leftmost) {
    if (left_bytes > right_bytes) {
      go_right = true;
    } else {
      int h = (pos > 0 && slot_key_equals(t, e, node, pos - 1)) ? s : s + e->length;
      go_right = left_bytes + h >= limit;
    }
  }
  int n = pos;
  if (go_right) {
    int extra = 0;
    if (leaf) extra = (pos < count && slot_key_equals(t, e, node, pos)) ? 8 : 8 + e->length;
    int l_bytes = left_bytes, r_bytes = node_span_bytes(node, pos, count - 1) + extra;
    while (l_bytes > r_bytes && n > 1) {
      int add = size_to_right(t, e, node, n, pos);
      if (r_bytes + add >= limit) break;
      if (std::abs(l_bytes - r_bytes - add) >= std::abs(l_bytes - r_bytes)) break;
      --n;
      r_bytes += add;
      l_bytes = node_span_bytes(node, 0, n - 1);
    }
  } else {
    int extra = (pos > 0 && slot_key_equals(t, e, node, pos - 1)) ? 8 : e->length + 8;
    int l_bytes = left_bytes + extra, r_bytes = right_bytes;
    while (l_bytes < r_bytes && n < count) {
      int add = size_to_left(t, e, node, n, pos);
      if (l_bytes + add >= limit) break;
      if (std::abs(r_bytes - l_bytes - add) >= std::abs(r_bytes - l_bytes)) break;
      ++n;
      l_bytes += add;
      r_bytes = right_span(n);
    }
  }
  // The new page's buffer comes from the neighbours read so far, not the walk.
  if (leaf) walk_touch(t);
  if (new_sibling(t, page, node) != 1) return -1;
  int32_t m = node_next(node);
  if (move_tail(t, page, count - n) != 1) return -1;
  if (add_entry(op, e, go_right ? m : page, parent, slot) == -1) return -1;
  if (go_right && leaf) op.new_leaf = m;
  return LEVEL_SPLIT;
}

}  // namespace

int16_t make_room(Insertion& op, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos,
                  int32_t parent, int16_t slot) {
  BtTree* const t = op.t;
  op.made_room = true;
  int16_t r1 = shift_right(t, e, page, n, pos, parent);
  if (r1 == -1 || r1 == LEVEL_PLACED) return r1;
  int16_t r2 = shift_left(op, e, page, n, pos, parent);
  if (r2 == -1 || r2 == LEVEL_PLACED) return r2;
  if (entry_position(t, e, n, &pos) != 1) return -1;
  int room = room_for(t, e, n, pos, BTD_ADD_ENTRY);
  if (room < 0) return -1;
  if (room == 0) return split(op, e, page, n, pos, parent, slot);
  if (node_insert_keep_cursors(t, e, page, n, pos) != 1) return -1;
  return (r1 == LEVEL_SHIFTED || r2 == LEVEL_SHIFTED) ? LEVEL_SHIFTED : LEVEL_DONE;
}
