// Insertion: descent to the leaf, duplicate checks, the room test, shifting
// into siblings under the same parent, byte-balanced splits, giving parents
// their separators again, growing the root, and page allocation.
//
// No undo: a failure leaves pages as far as they were changed. A node made
// by a split is linked into its level's chain before its parent references
// it, so a walk along the chain sees it even if the parent update fails.
#include <algorithm>
#include <cstdlib>
#include <utility>

#include "btree/tree_ops.h"

namespace {

int16_t add_entry(BtTree* t, const BtEntry* e, int32_t page, int32_t parent, int16_t slot);
int16_t add_entry_pinned(BtTree* t, const BtEntry* e, int32_t page, PinnedNode np, int32_t parent,
                         int16_t slot);

// The room test of entry e at position pos of node n: 1 room, 0 none, -1
// failure (the leaf that supplies a new leftmost child's separator).
int room_for(BtTree* t, const BtEntry* e, const unsigned char* n, int pos, int16_t detail) {
  int count = node_count(n);
  if (node_is_leaf(n) ? count == 0 : count == -1) return 1;
  if (node_is_leaf(n) || pos >= 0) return node_run_fits(t, e, n, pos, 0, count - 1);
  int32_t leaf;
  if (leftmost_leaf(t, node_first(n), &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, detail);
  if (!lp) return -1;
  if (node_count(lp.get()) < 1) return bt_corrupt(detail);
  BtEntry sep{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, 0};
  int fits = node_run_fits(t, &sep, n, 0, 0, count - 1);
  return lp.release(detail) == 1 ? fits : -1;
}

// Position of e in node n: exact match is 0 (after setting BTE_PAIR_PRESENT
// at BTD_ADD_ENTRY), else 1
// and the position (-1 in a branch: a new leftmost child). -1 on failure.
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

// The next link of the last previous sibling that a shift to the left
// pinned in the current insertion (page 0: none). A shift moves entries
// only, so the link stays as read for the rest of the insertion, and the
// resync that follows need not pin that sibling again to find it.
struct LeftLink {
  int32_t page;
  int32_t next;
};
LeftLink g_left_link{0, 0};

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
  for (BtTree* h = g_bt_trees; h != nullptr; h = h->next)
    if (h->file == t->file && h->state == BT_ON_KEY && h->page == page && h->slot == 0) h->slot = kParkedSlot;
}

void unpark_cursors(BtTree* t, int32_t page, int slot) {
  for (BtTree* h = g_bt_trees; h != nullptr; h = h->next)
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
int16_t shift_left(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos, int32_t parent) {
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
  g_left_link = LeftLink{left, node_next(lp.get())};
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

// The leaf that a split of the current insertion made and placed the new
// entry in (0: none). The next insertion of a rising key passes it, not the
// leaf the walk came down to.
int32_t g_new_leaf = 0;

int16_t split(BtTree* t, const BtEntry* e, int32_t page, unsigned char* node, int16_t at, int32_t parent,
              int16_t slot) {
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
  if (leaf) walk_touch();
  if (new_sibling(t, page, node) != 1) return -1;
  int32_t m = node_next(node);
  if (move_tail(t, page, count - n) != 1) return -1;
  if (add_entry(t, e, go_right ? m : page, parent, slot) == -1) return -1;
  if (go_right && leaf) g_new_leaf = m;
  return LEVEL_SPLIT;
}

// Whether the current insertion had to make room in a full node (which
// reads neighbours).
bool g_made_room = false;

int16_t make_room(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int16_t pos, int32_t parent,
                  int16_t slot) {
  g_made_room = true;
  int16_t r1 = shift_right(t, e, page, n, pos, parent);
  if (r1 == -1 || r1 == LEVEL_PLACED) return r1;
  int16_t r2 = shift_left(t, e, page, n, pos, parent);
  if (r2 == -1 || r2 == LEVEL_PLACED) return r2;
  if (entry_position(t, e, n, &pos) != 1) return -1;
  int room = room_for(t, e, n, pos, BTD_ADD_ENTRY);
  if (room < 0) return -1;
  if (room == 0) return split(t, e, page, n, pos, parent, slot);
  if (node_insert_keep_cursors(t, e, page, n, pos) != 1) return -1;
  return (r1 == LEVEL_SHIFTED || r2 == LEVEL_SHIFTED) ? LEVEL_SHIFTED : LEVEL_DONE;
}

int16_t add_entry(BtTree* t, const BtEntry* e, int32_t page, int32_t parent, int16_t slot) {
  PinnedNode np = node_hold(t, page, BTD_ADD_ENTRY);
  if (!np) return -1;
  return add_entry_pinned(t, e, page, std::move(np), parent, slot);
}

// add_entry on a node its caller has pinned already (and checked to be in use).
int16_t add_entry_pinned(BtTree* t, const BtEntry* e, int32_t page, PinnedNode np, int32_t parent,
                         int16_t slot) {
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
    r = make_room(t, e, page, n, pos, parent, slot);
  } else {
    r = node_insert_keep_cursors(t, e, page, n, pos) == 1 ? LEVEL_DONE : -1;
  }
  return release_after(np, true, BTD_ADD_ENTRY, r);
}

// Gives branch `page` a separator for child `child`; reports where it landed.
int16_t add_separator(BtTree* t, int32_t page, int32_t child, int32_t parent, int16_t slot, int16_t* landed) {
  int32_t leaf;
  if (leftmost_leaf(t, child, &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, BTD_RESYNC);
  if (!lp) return -1;
  if (node_count(lp.get()) < 1) return release_after(lp, false, BTD_RESYNC, bt_corrupt(BTD_RESYNC));
  BtEntry x{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), 1, child};
  int16_t r = add_entry(t, &x, page, parent, slot);
  if (r != -1) {
    PinnedNode pp = node_hold(t, page, BTD_RESYNC);
    if (!pp) return release_after(lp, false, BTD_RESYNC, -1);
    node_search_entry(t, &x, pp.get(), landed);
    if (pp.release(BTD_RESYNC) != 1) r = -1;
  }
  return release_after(lp, false, BTD_RESYNC, r);
}

int16_t next_link(BtTree* t, int32_t page, int32_t* next, int16_t detail) {
  if (node_get_next(t, page, next) == 1) return 1;
  return bt_fail_here(detail);
}

// After the level below `page` changed through its child at `s`, gives the
// branch a separator for every page of that level it does not reference.
// Inlined into the descent, as when it was its only caller (the random
// insertion's instructions); the tail insertion calls it in resync_level.
[[gnu::always_inline]] inline int16_t resync_parent(BtTree* t, int32_t page, int16_t s, int32_t parent,
                                                    int16_t slot) {
  PinnedNode pp = node_hold(t, page, BTD_RESYNC);
  if (!pp) return -1;
  int i = s - 1 < -1 ? -1 : s - 1;
  int32_t cur;
  const int32_t from = branch_child(pp.get(), i);
  if (from != 0 && from == g_left_link.page)
    cur = g_left_link.next;
  else if (next_link(t, from, &cur, BTD_RESYNC) != 1)
    return release_after(pp, false, BTD_RESYNC, -1);
  ++i;
  if (i < node_count(pp.get()) && branch_child(pp.get(), i) == cur) {
    if (node_get_next(t, cur, &cur) != 1) return release_after(pp, false, BTD_RESYNC, -1);
    ++i;
  }
  int32_t stop = 0;
  if (i < node_count(pp.get())) {
    stop = branch_child(pp.get(), i);
  } else if (node_next(pp.get()) != 0) {
    if (node_get_first(t, node_next(pp.get()), &stop) != 1) return release_after(pp, false, BTD_RESYNC, -1);
  }
  int16_t result = LEVEL_DONE;
  for (int32_t steps = 0; cur != stop; ++steps) {
    if (steps > t->file->highest) return release_after(pp, false, BTD_RESYNC, bt_corrupt(BTD_RESYNC));
    int16_t landed = 0;
    int16_t r = add_separator(t, page, cur, parent, slot, &landed);
    if (r == -1) return release_after(pp, false, BTD_RESYNC, -1);
    if (level_needs_resync(r)) {
      result = r;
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

int16_t grow_root(BtTree* t) {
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
      int16_t r = add_separator(t, target, cur, 0, 0, &landed);
      if (r == -1) return fail();
      if (r == LEVEL_SPLIT && node_get_next(t, target, &target) != 1) return fail();
      if (node_get_next(t, cur, &cur) != 1) return fail();
    }
    if (f->root == target) return 1;
  }
  return bt_corrupt(BTD_GROW_ROOT);
}

// The rightmost path as the current insertion found it before changing
// the tree (levels 0: its walk did not come to the last leaf), and the
// highest level (root 0) whose resync ran (kTailLevels: none).
TailPath g_tail_before{};
int g_resync_top = kTailLevels;

// The walk has come to the last leaf, which only the rightmost path leads
// to: unless the path is known already, the walk's pages are that path,
// and the file remembers it.
void tail_reached(BtTree* t) {
  if (g_tail_before.levels != 0) return;
  const int32_t* pages;
  const int n = walk_pages(&pages);
  BtFile* f = t->file;
  if (n != f->height || n > kTailLevels) return;
  g_tail_before.levels = static_cast<int16_t>(n);
  std::copy_n(pages, n, g_tail_before.pages);
  f->tail = g_tail_before;
}

// resync_parent for branch `page` at `level` of the tree (root 0), noted as
// the highest level reached so far.
int16_t resync_level(BtTree* t, int32_t page, int16_t s, int32_t parent, int16_t slot, int level) {
  g_resync_top = level;
  return resync_parent(t, page, s, parent, slot);
}

// Starts an insertion's walk: from the root (path null), or along the
// remembered rightmost path.
void begin_walk(const TailPath* path) {
  g_made_room = false;
  g_left_link = LeftLink{0, 0};
  g_new_leaf = 0;
  g_resync_top = kTailLevels;
  if (path != nullptr)
    g_tail_before = *path;
  else
    g_tail_before.levels = 0;
}

// Pins a page of the insertion's walk once: reads its first word and, in
// a branch, the child for e and its position there. Returns the pin
// (empty on failure: BTE_PIN or BTE_DAMAGED at BTD_GET_FIRST when it cannot
// be had, BTE_DAMAGED at BTD_ADD_ENTRY for a free page, at BTD_CHILD for a
// damaged branch); *first is the first word.
PinnedNode walk_step(BtTree* t, const BtEntry* e, int32_t page, int32_t* first, int32_t* child, int16_t* s) {
  PinnedNode p = node_hold(t, page, BTD_GET_FIRST, true);
  if (!p) return p;
  walk_add(page);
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

// Descent through branch `page` (whose parent is `parent` at `slot`), whose
// child for e, `child` at position s, was found in the pin that read it.
int16_t descend_branch(BtTree* t, const BtEntry* e, int32_t page, int32_t child, int16_t s, int32_t parent,
                       int16_t slot, int depth) {
  if (depth > kMaxDepth) return bt_corrupt(BTD_ADD_ENTRY);
  int32_t first, grandchild = 0;
  int16_t gs = 0;
  PinnedNode cp = walk_step(t, e, child, &first, &grandchild, &gs);
  if (!cp) return -1;
  int16_t r;
  if (first == NODE_LEAF_MARK) {
    if (child == t->file->last_leaf) tail_reached(t);
    r = add_entry_pinned(t, e, child, std::move(cp), page, s);
  } else {
    if (cp.release(BTD_CHILD) != 1) return -1;
    r = descend_branch(t, e, child, grandchild, gs, page, s, depth + 1);
  }
  if (level_needs_resync(r)) {
    g_resync_top = depth;
    r = resync_parent(t, page, s, parent, slot);
  }
  return r;
}

// Where the walk came down through branch `page` of the remembered path
// to its child `child` on the path: the last slot, or one past the last
// when the child has since shifted entries into its left sibling, which
// dropped the child's separator and left that sibling the branch's last
// child (the only change a level below makes to this branch before its
// resync). Returns 1. On failure: -1, BTE_DAMAGED at BTD_RESYNC when the
// branch is not the last of its level or its children are neither.
int16_t tail_slot(BtTree* t, int32_t page, int32_t child, int16_t* s) {
  PinnedNode pp = node_hold(t, page, BTD_RESYNC);
  if (!pp) return -1;
  const unsigned char* n = pp.get();
  const int count = node_count(n);
  int at = count;
  bool ok = !node_is_leaf(n) && node_next(n) == 0 && count >= 0;
  for (int i = -1; ok && i < count; ++i)
    if (branch_child(n, i) == child) at = i;
  if (at == count)
    ok = ok && branch_child(n, count - 1) == g_left_link.page && g_left_link.next == child;
  else if (at != count - 1)
    ok = false;
  *s = static_cast<int16_t>(at);
  if (pp.release(BTD_RESYNC) != 1) return -1;
  return ok ? int16_t{1} : bt_corrupt(BTD_RESYNC);
}

// Insertion of a key above every key of the tree along the remembered
// rightmost path `path`, from its deepest branch: the levels above are
// pinned only when a change reaches them, as the recursion's frames would
// be on its way back. (The slot of a branch in its parent, which the
// levels below only pass on, is given as 0.) Returns 0, nothing changed
// and nothing pinned, when the path does not serve: it no longer leads to
// the last leaf, or the key is not above the last leaf's last key. Else
// the level result of the root's level; on failure -1 with the codes set.
int16_t insert_at_tail(BtTree* t, const BtEntry* e, const TailPath& path) {
  BtFile* f = t->file;
  const int h = path.levels;
  if (h < 2 || h != f->height || path.pages[0] != f->root || path.pages[h - 1] != f->last_leaf) return 0;
  begin_walk(&path);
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
  int16_t r = add_entry_pinned(t, e, leaf, std::move(lp), branch, s);
  if (level_needs_resync(r)) r = resync_level(t, branch, s, h >= 3 ? path.pages[h - 3] : 0, 0, h - 2);
  for (int level = h - 3; level >= 0 && level_needs_resync(r); --level) {
    int16_t ps;
    if (tail_slot(t, path.pages[level], path.pages[level + 1], &ps) != 1) return -1;
    r = resync_level(t, path.pages[level], ps, level > 0 ? path.pages[level - 1] : 0, 0, level);
  }
  return r;
}

int16_t start_tree(BtTree* t, const BtEntry* e) {
  BtFile* f = t->file;
  int32_t page;
  unsigned char* n = bt_alloc_page(t, &page);
  if (n == nullptr) return bt_fail_here(BTD_START_TREE);
  leaf_init(n, 0, 0, f->page_size);
  if (pool_release_changed(f->paged, n, 0) != 1) return bt_fail(BTE_RELEASE_CHANGED, BTD_START_TREE);
  f->root = f->first_leaf = f->last_leaf = page;
  f->height = 1;
  return add_entry(t, e, page, 0, 0) == LEVEL_DONE ? 1 : -1;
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

// After an insertion down the rightmost path that took pages but kept the
// height: the levels above the highest one its resync reached kept their
// pages and children, so the path is found again from that level down
// through the last child of each branch, pages the insertion has just
// used. Remembers it when it ends at the last leaf. Leaves the codes and
// every page as they were; cannot fail (a pin that fails leaves none).
void tail_rederive(BtTree* t) {
  TailPath p = g_tail_before;
  BtFile* f = t->file;
  if (p.levels != f->height || g_resync_top >= p.levels - 1) return;
  const BtCodes saved = bt_codes();
  bool ok = true;
  for (int level = g_resync_top; ok && level < p.levels - 1; ++level) {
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

// The descent from the root: the root's level result, or -1.
int16_t descend_from_root(BtTree* tree, const BtEntry* e) {
  BtFile* f = tree->file;
  tail_forget(f);
  begin_walk(nullptr);
  int32_t first, child = 0;
  int16_t s = 0;
  PinnedNode rp = walk_step(tree, e, f->root, &first, &child, &s);
  if (!rp) return -1;
  if (first == NODE_LEAF_MARK) return add_entry_pinned(tree, e, f->root, std::move(rp), 0, 0);
  if (rp.release(BTD_CHILD) != 1) return -1;
  return descend_branch(tree, e, f->root, child, s, 0, 0, 0);
}

// A key must fit an empty branch of the pool's pages and of this file's.
bool key_fits(const BtTree* tree, int16_t length) {
  const int16_t page_size = g_bt_pagesize < tree->file->page_size ? g_bt_pagesize : tree->file->page_size;
  return length >= 0 && length <= page_size - 28;
}

int16_t insert_entry(BtTree* tree, const void* key, int16_t length, int32_t address, int16_t duplicates) {
  if (!key_fits(tree, length)) return -1;
  BtEntry e{static_cast<const unsigned char*>(key), length, address, duplicates, 0};
  BtFile* f = tree->file;
  if (f->root == 0) return start_tree(tree, &e);
  WalkScope walk(tree);
  int16_t r = 0;
  if (f->tail.levels >= 2) {
    const TailPath tail = f->tail;  // an allocation forgets the file's
    r = insert_at_tail(tree, &e, tail);
    if (r == 0) walk.restart();
  }
  if (r == 0) r = descend_from_root(tree, &e);
  if (r == -1 || (level_needs_resync(r) && grow_root(tree) != 1)) {
    tail_forget(f);
    return -1;
  }
  // Making room read neighbours of the walk, which took buffers from its
  // upper levels. The walk's pages still held are made the most recently
  // used, root first, so that those neighbours, not the levels every
  // insertion passes through, are the next to be reused.
  // A leaf made by a split that took the new entry is made newer still:
  // a rising key's next insertion passes it, not the leaf split.
  if (g_made_room) walk_touch();
  if (g_new_leaf != 0) pool_touch_page(f->paged, g_new_leaf);
  if (f->tail.levels == 0 && g_tail_before.levels != 0) tail_rederive(tree);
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
