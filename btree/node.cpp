// SPDX-License-Identifier: MIT
// Pinning nodes, the handle's walk, pair comparison, search in one node,
// and the edits of one node; the layout and its check are format.h's.
#include "btree/node.h"

#include <cstddef>
#include <cstdint>
#include <cstring>

int16_t bt_corrupt(int16_t detail) {
  return bt_fail(BTE_DAMAGED, detail);
}

// Does nothing unless a walk is open, and drops pages beyond the array's kMaxDepth + 2 (50) places
// instead of failing. The first page added, the walk's root, is also handed to pool_keep_newest.
void walk_add(BtTree* t, int32_t page) {
  BtWalk& w = t->walk;
  if (!w.open || w.count >= kMaxDepth + 2) return;
  if (w.count == 0) pool_keep_newest(t->file->paged, page);
  w.pages[w.count++] = page;
}

// Goes from the deepest page back to the first, so the root is touched last and ends up more
// recently used than the levels below it.
void walk_touch(BtTree* t) {
  const BtWalk& w = t->walk;
  if (!w.open) return;
  for (int i = w.count; i-- > 0;) pool_touch_page(t->file->paged, w.pages[i]);
}

// The pointer leads into the handle itself, so the list holds only until the next walk changes it.
// A closed walk gives a count of 0, whatever its array still holds.
int walk_pages(const BtTree* t, const int32_t** pages) {
  *pages = t->walk.pages;
  return t->walk.open ? t->walk.count : 0;
}

unsigned char* node_pin(BtTree* t, int32_t page, int16_t detail, bool allow_free) {
  BtFile* f = t->file;
  // Tested before the pool is asked, so a damaged link to page 0 or past the highest page ends as
  // BTE_DAMAGED, not as a failed read.
  if (page < 1 || page > f->highest) {
    bt_corrupt(detail);
    return nullptr;
  }
  unsigned char* n = pool_get_page(f->paged, page);
  if (n == nullptr) {
    bt_fail(BTE_PIN, detail);
    return nullptr;
  }
  // The layout is checked once after each read of the image from the file.
  PageBuffer* b = pool_buffer_of(n);
  // The first word is tested at every pin, as a page can become free while its image stays in the
  // buffer; only the layout check is skipped once `checked` is set. A refused page is released
  // here, so a null result leaves nothing pinned.
  if ((node_first(n) == 0 && !allow_free) || (!b->checked && !node_layout_ok(n, f->page_size))) {
    pool_release_page(f->paged, n);
    bt_corrupt(detail);
    return nullptr;
  }
  b->checked = true;
  return n;
}

int16_t node_unpin(BtTree* t, unsigned char* n, int16_t detail) {
  if (pool_release_page(t->file->paged, n) != 1) return bt_fail(BTE_RELEASE, detail);
  return 1;
}

int16_t node_unpin_changed(BtTree* t, unsigned char* n, int16_t detail) {
  if (pool_release_changed(t->file->paged, n, 0) != 1) return bt_fail(BTE_RELEASE_CHANGED, detail);
  return 1;
}

// Orders pairs by key, then by address, so entries with equal keys stand side by side and 0 means
// the same pair. With equal keys, address 7 sorts before 9 and gives -1. The result is reduced to
// -1, 0 or 1 whatever size the handle's comparison returns.
int entry_compare(const BtTree* t, const unsigned char* key, int16_t length, int32_t address,
                  const unsigned char* skey, int16_t slength, int32_t saddress) {
  int c = t->compare(key, length, skey, slength);
  if (c != 0) return c < 0 ? -1 : 1;
  if (address != saddress) return address < saddress ? -1 : 1;
  return 0;
}

namespace {

// Binary search of one node under the comparison cmp (see node_search).
template <class Compare>
int search_with(Compare cmp, const unsigned char* key, int16_t length, int32_t address,
                const unsigned char* n, int16_t* position) {
  *position = 0;
  int count = node_count(n);
  // Covers an empty leaf, a branch with only its leftmost child (0) and a branch with no child yet
  // (-1). Position 0 with result 1 means past the last slot.
  if (count <= 0) return 1;
  const int s = node_slot_size(n);
  int lo = 0, hi = count - 1, mid = 0, last = 0;
  while (lo <= hi) {
    mid = (lo + hi) / 2;
    const unsigned char* sl = n + kNodeHeader + static_cast<std::ptrdiff_t>(mid) * s;
    last = cmp(key, length, n + get16(sl), get16(sl + 2));
    if (last == 0) {
      int32_t a = get32(sl + 4);
      last = address == a ? 0 : (address < a ? -1 : 1);
    } else {
      last = last < 0 ? -1 : 1;
    }
    if (last < 0) {
      hi = mid - 1;
    } else if (last == 0) {
      *position = static_cast<int16_t>(mid);
      return 0;
    } else {
      lo = mid + 1;
    }
  }
  // `last` tells on which side of the last probed slot the pair falls. With keys 10, 20, 30, a
  // search for 25 probes slot 1 (above), then slot 2 (below), and gives position 2 with -1. A
  // search for 35 ends at position 3, equal to the count, with 1: no slot there to read.
  int pos = last > 0 ? mid + 1 : mid;
  *position = static_cast<int16_t>(pos);
  return pos < count ? -1 : 1;
}

}  // namespace

int node_search(const BtTree* t, const unsigned char* key, int16_t length, int32_t address,
                const unsigned char* n, int16_t* position) {
  // The library's own comparison is called inline; any other through its pointer.
  if (t->compare == bt_default_compare)
    return search_with(default_compare, key, length, address, n, position);
  return search_with(t->compare, key, length, address, n, position);
}

int node_search_entry(const BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* position) {
  return node_search(t, e->key, e->length, e->address, n, position);
}

int slot_key_equals(const BtTree* t, const BtEntry* e, const unsigned char* n, int i) {
  return t->compare(e->key, e->length, slot_key(n, i), slot_length(n, i)) == 0 ? 1 : 0;
}

int slots_keys_equal(const BtTree* t, const unsigned char* a, int i, const unsigned char* b, int j) {
  return t->compare(slot_key(a, i), slot_length(a, i), slot_key(b, j), slot_length(b, j)) == 0 ? 1 : 0;
}

// Looks for a stored key that a new entry at position i can share. Slots i and i - 1 are enough,
// because equal keys are adjacent. Equal is what the handle's comparison says, not byte for byte.
int node_shared_key(const BtTree* t, const BtEntry* e, const unsigned char* n, int i, int16_t* offset) {
  int count = node_count(n);
  if (i < count && slot_key_equals(t, e, n, i)) {
    *offset = slot_offset(n, i);
    return 1;
  }
  if (i > 0 && slot_key_equals(t, e, n, i - 1)) {
    *offset = slot_offset(n, i - 1);
    return 1;
  }
  return 0;
}

// Looks at the key alone: the same key under another address would land right beside position i. A
// nonzero `duplicates` in the entry lets it through without comparing.
int node_duplicate_refused(const BtTree* t, const BtEntry* e, const unsigned char* n, int i) {
  if (e->duplicates != 0) return 0;
  int count = node_count(n);
  if (i < count && slot_key_equals(t, e, n, i)) return 1;
  if (i > 0 && slot_key_equals(t, e, n, i - 1)) return 1;
  return 0;
}

int slot_key_shared(const unsigned char* n, int i) {
  // Shared copies have the same offset and length; an empty key next to a
  // key that starts where it stands shares nothing.
  int count = node_count(n);
  int16_t off = slot_offset(n, i), len = slot_length(n, i);
  if (len == 0) return 0;
  if (i > 0 && slot_offset(n, i - 1) == off && slot_length(n, i - 1) == len) return 1;
  if (i < count - 1 && slot_offset(n, i + 1) == off && slot_length(n, i + 1) == len) return 1;
  return 0;
}

// Changes the slot array and the count only. The caller must have made sure of the room and, for a
// key that is not shared, must call key_bytes_insert next, since `offset` points at bytes not yet
// written.
void slot_insert(const BtTree*, const BtEntry* e, unsigned char* n, int i, int16_t offset) {
  const int s = node_slot_size(n);
  const int count = node_count(n);
  unsigned char* sl = slot_at(n, i);
  std::memmove(sl + s, sl, static_cast<size_t>(count - i) * static_cast<size_t>(s));
  put16(sl, offset);
  put16(sl + 2, e->length);
  put32(sl + 4, e->address);
  if (s == kBranchSlot) put32(sl + 8, e->child);
  node_put_count(n, static_cast<int16_t>(count + 1));
}

// Runs after slot_insert, so the count includes the new entry. Keys are packed against the page's
// end in slot order. In a 512-byte page with 4-byte keys at 504 and 508, a 3-byte key for slot 1
// gets offset 505: bytes 504 to 507 move down to 501, the key fills 505 to 507, and slot 0's
// offset becomes 501.
void key_bytes_insert(const BtTree* t, const BtEntry* e, unsigned char* n, int i, int16_t offset) {
  const int p = tree_page_size(t);
  const int len = e->length;
  const int count = node_count(n);
  const int ks = node_key_start(n);
  const int end = i == count - 1 ? p : slot_offset(n, i + 1);
  std::memmove(n + ks - len, n + ks, static_cast<size_t>(end - ks));
  std::memcpy(n + offset, e->key, static_cast<size_t>(len));
  node_put_key_start(n, static_cast<int16_t>(ks - len));
  for (int j = 0; j < i; ++j) put16(slot_at(n, j), static_cast<int16_t>(slot_offset(n, j) - len));
}

// Hands back the key's offset and length because the slot that held them is overwritten, and
// key_bytes_remove needs them afterwards. The place freed at the array's end is zeroed.
void slot_remove(const BtTree*, unsigned char* n, int i, int16_t* offset, int16_t* length) {
  const int s = node_slot_size(n);
  const int count = node_count(n);
  unsigned char* sl = slot_at(n, i);
  *offset = get16(sl);
  *length = get16(sl + 2);
  std::memmove(sl, sl + s, static_cast<size_t>(count - i - 1) * static_cast<size_t>(s));
  std::memset(slot_at(n, count - 1), 0, static_cast<size_t>(s));
  node_put_count(n, static_cast<int16_t>(count - 1));
}

// The reverse of key_bytes_insert, run after the slot is gone. Removing 3 bytes at offset 505 with
// the key start at 501 moves bytes 501 to 504 up to 504, zeroes 501 to 503 and adds 3 to the
// offsets of the slots before i. Later slots' keys do not move.
void key_bytes_remove(const BtTree*, unsigned char* n, int i, int16_t offset, int16_t length) {
  if (!node_is_leaf(n) && node_count(n) == -1) return;
  const int ks = node_key_start(n);
  std::memmove(n + ks + length, n + ks, static_cast<size_t>(offset - ks));
  std::memset(n + ks, 0, static_cast<size_t>(length));
  node_put_key_start(n, static_cast<int16_t>(ks + length));
  for (int j = 0; j < i; ++j) put16(slot_at(n, j), static_cast<int16_t>(slot_offset(n, j) + length));
}

// Puts an entry at position i >= 0, sharing a neighbour's key copy if equal.
static void insert_at(const BtTree* t, const BtEntry* e, unsigned char* n, int i) {
  int16_t off;
  if (node_shared_key(t, e, n, i, &off)) {
    slot_insert(t, e, n, i, off);
    return;
  }
  // Must be read before slot_insert, which puts the new entry in slot i. The new key ends where
  // the key now at i starts, or at the page's end when the entry goes last.
  int base = i < node_count(n) ? slot_offset(n, i) : tree_page_size(t);
  off = static_cast<int16_t>(base - e->length);
  slot_insert(t, e, n, i, off);
  key_bytes_insert(t, e, n, i, off);
}

int16_t node_insert_entry(BtTree* t, const BtEntry* e, unsigned char* n, int i) {
  if (node_is_leaf(n) || i >= 0) {
    insert_at(t, e, n, i);
    return 1;
  }
  // A branch with no child yet takes the child as its leftmost, which has no separator, so neither
  // slot nor key bytes are written.
  if (node_count(n) == -1) {
    node_set_first_word(n, e->child);
    node_put_count(n, 0);
    return 1;
  }
  int32_t old_leftmost = node_first(n);
  int32_t leaf;
  // The old leftmost child moves into slot 0 and needs a separator, the first pair of its leftmost
  // leaf. With leftmost 4 and slot 0 leading to 7, adding child 9 at -1 gives leftmost 9, then 4,
  // then 7. The leaf is found and pinned before n changes, so a failure up to there leaves n as it
  // was.
  if (leftmost_leaf(t, old_leftmost, &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, BTD_ADD_ENTRY);
  if (!lp) return -1;
  if (node_count(lp.get()) < 1) return bt_corrupt(BTD_ADD_ENTRY);
  // The key points into the pinned leaf, so that pin must last until insert_at has copied the
  // bytes.
  BtEntry sep{slot_key(lp.get(), 0), slot_length(lp.get(), 0), slot_address(lp.get(), 0), e->duplicates,
              old_leftmost};
  node_set_first_word(n, e->child);
  insert_at(t, &sep, n, 0);
  return lp.release(BTD_ADD_ENTRY);
}

void node_remove_entry(BtTree* t, unsigned char* n, int i) {
  if (!node_is_leaf(n) && i < 0) {
    if (node_count(n) <= 0) {
      node_put_count(n, -1);
      return;
    }
    // Slot 0's child takes over as leftmost and its separator goes: leftmost 4 with slots to 7 and
    // 9 becomes leftmost 7 with a slot to 9.
    node_set_first_word(n, slot_child(n, 0));
    i = 0;
  }
  if (node_count(n) < 1) return;
  // Asked before slot_remove, while slot i and its neighbours are still in place. Bytes that a
  // neighbour also uses must stay.
  bool shared = slot_key_shared(n, i) != 0;
  int16_t off, len;
  slot_remove(t, n, i, &off, &len);
  if (!shared) key_bytes_remove(t, n, i, off, len);
}

// Moves every cursor of the file standing on this leaf at slot i or later up by one, so each stays
// on its entry: after an insertion at 3, a cursor on 3 is on 4. Cursors stand on leaves, so a
// branch needs none of this.
int16_t node_insert_keep_cursors(BtTree* t, const BtEntry* e, int32_t page, unsigned char* n, int i) {
  if (node_insert_entry(t, e, n, i) != 1) return -1;
  if (!node_is_leaf(n)) return 1;
  for (BtTree* h = g_bt.trees; h != nullptr; h = h->next) {
    if (h->file != t->file || h->state != BT_ON_KEY || h->page != page) continue;
    if (h->slot >= i) ++h->slot;
  }
  return 1;
}

void node_remove_keep_cursors(BtTree* t, int32_t page, unsigned char* n, int i) {
  node_remove_entry(t, n, i);
  if (!node_is_leaf(n)) return;
  const int count = node_count(n);
  for (BtTree* h = g_bt.trees; h != nullptr; h = h->next) {
    if (h->file != t->file || h->state != BT_ON_KEY || h->page != page) continue;
    if (h->slot > i) --h->slot;
    // A cursor on the removed entry keeps its slot number and so stands on the following entry. If
    // the removed entry was the last, the slot equals the new count, and the cursor goes to the
    // next leaf's first slot, or after the last entry when there is no next leaf.
    if (h->slot == count) {
      int32_t next = node_next(n);
      if (next != 0) {
        h->page = next;
        h->slot = 0;
      } else {
        h->state = BT_AFTER_LAST;
        h->page = -1;
        h->slot = -1;
      }
    }
  }
}

// For entries moved between pages or within one. If the entries from slot 5 on become the start of
// another page, delta is -5 and a cursor on slot 7 lands on slot 2 there.
void cursors_on_page(BtTree* t, int32_t page, int from, int32_t new_page, int delta) {
  for (BtTree* h = g_bt.trees; h != nullptr; h = h->next) {
    if (h->file != t->file || h->state != BT_ON_KEY || h->page != page || h->slot < from) continue;
    h->page = new_page;
    h->slot = static_cast<int16_t>(h->slot + delta);
  }
}

int node_used_bytes(const BtTree* t, const unsigned char* n) {
  int count = node_count(n);
  if (count < 0) count = 0;
  return kNodeHeader + count * node_slot_size(n) + (tree_page_size(t) - node_key_start(n));
}

// Keys lie in slot order without gaps, so the run's key bytes reach from the first key's start to
// the last key's end, and a shared copy counts once. Keys at 501 (4 bytes) and 505 (3 bytes) give
// 7 bytes plus two slots. An empty run gives 0.
int node_span_bytes(const unsigned char* n, int first, int last) {
  if (first < 0) first = 0;
  if (last < first) return 0;
  return (last - first + 1) * node_slot_size(n) + slot_offset(n, last) + slot_length(n, last) -
         slot_offset(n, first);
}

// Tells whether slots first to last and e together fit in one page, so it serves both for the
// whole node and for a part of it. e costs only a slot when it can share a key, and only a
// neighbour inside the run counts, since one outside would not be on that page.
int node_run_fits(const BtTree* t, const BtEntry* e, const unsigned char* n, int position, int first,
                  int last) {
  int available = tree_page_size(t) - node_span_bytes(n, first, last) - kNodeHeader;
  bool share = false;
  if (first <= last && first <= position && position <= last + 1) {
    share = (first < position && slot_key_equals(t, e, n, position - 1)) ||
            (position <= last && slot_key_equals(t, e, n, position));
  }
  int needed = node_slot_size(n) + (share ? 0 : e->length);
  return available >= needed ? 1 : 0;
}

int32_t branch_child_in(BtTree* t, const BtEntry* e, const unsigned char* n, int16_t* position) {
  if (node_is_leaf(n) || node_first(n) == 0 || node_count(n) < 0) {
    bt_corrupt(BTD_CHILD);
    return -1;
  }
  int16_t pos;
  int32_t child;
  if (node_search_entry(t, e, n, &pos) == 0) {
    child = slot_child(n, pos);
  } else {
    // The search gives the first separator above e, and the child to follow is the one before it.
    // With separators 10, 20, 30, 25 finds position 2 and follows slot 1, while 5 finds 0 and
    // follows -1, the leftmost child.
    pos = static_cast<int16_t>(pos - 1);
    child = branch_child(n, pos);
  }
  *position = pos;
  return child;
}

// Follows first words, which in a branch name the leftmost child, holding one pin at a time. The
// limit of kMaxDepth levels turns a loop of damaged links into BTE_DAMAGED.
int16_t leftmost_leaf(BtTree* t, int32_t page, int32_t* leaf) {
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    PinnedNode p = node_hold(t, page, BTD_LEFTMOST_LEAF);
    if (!p) return -1;
    int32_t first = node_first(p.get());
    if (p.release(BTD_LEFTMOST_LEAF) != 1) return -1;
    if (first == NODE_LEAF_MARK) {
      *leaf = page;
      return 1;
    }
    if (first == 0) return bt_corrupt(BTD_LEFTMOST_LEAF);
    page = first;
  }
  return bt_corrupt(BTD_LEFTMOST_LEAF);
}

int16_t branch_compare_leftmost(BtTree* t, const BtEntry* e, const unsigned char* n, int* order) {
  // With no child to compare against, e counts as lower, which leads entry_position to report -1
  // and the insertion to set the leftmost child.
  if (node_count(n) == -1) {
    *order = -1;
    return 1;
  }
  int32_t leaf;
  if (leftmost_leaf(t, node_first(n), &leaf) != 1) return -1;
  PinnedNode lp = node_hold(t, leaf, BTD_LEFTMOST_LEAF);
  if (!lp) return -1;
  const unsigned char* l = lp.get();
  if (node_count(l) < 1) return bt_corrupt(BTD_LEFTMOST_LEAF);
  *order =
      entry_compare(t, e->key, e->length, e->address, slot_key(l, 0), slot_length(l, 0), slot_address(l, 0));
  return lp.release(BTD_LEFTMOST_LEAF);
}

// Reads one header field of a page through a short pin.
template <class T, class F>
static int16_t read_field(BtTree* t, int32_t page, int16_t detail, T* value, F get) {
  PinnedNode p = node_hold(t, page, detail, true);  // free pages too: callers test for them
  if (!p) return -1;
  *value = get(p.get());
  // The value is stored before the release, so it may be set even when this returns -1; callers go
  // by the result.
  return p.release(detail);
}

int16_t node_get_first(BtTree* t, int32_t page, int32_t* value) {
  return read_field(t, page, BTD_GET_FIRST, value, [](const unsigned char* n) { return node_first(n); });
}
int16_t node_get_next(BtTree* t, int32_t page, int32_t* value) {
  return read_field(t, page, BTD_GET_NEXT, value, [](const unsigned char* n) { return node_next(n); });
}
int16_t node_get_count(BtTree* t, int32_t page, int16_t* value) {
  return read_field(t, page, BTD_GET_COUNT, value, [](const unsigned char* n) { return node_count(n); });
}

// Changes one direction of the chain only; the neighbour's link back needs its own node_set_prev.
int16_t node_set_next(BtTree* t, int32_t page, int32_t value) {
  PinnedNode p = node_hold(t, page, BTD_SET_NEXT);
  if (!p) return -1;
  node_put_next(p.get(), value);
  return p.release_changed(BTD_SET_NEXT);
}

int16_t node_set_prev(BtTree* t, int32_t page, int32_t value) {
  PinnedNode p = node_hold(t, page, BTD_SET_PREV);
  if (!p) return -1;
  node_put_prev(p.get(), value);
  return p.release_changed(BTD_SET_PREV);
}

void leaf_init(unsigned char* n, int32_t previous, int32_t next, int16_t key_start) {
  node_set_first_word(n, NODE_LEAF_MARK);
  node_put_prev(n, previous);
  node_put_next(n, next);
  node_put_count(n, 0);
  node_put_key_start(n, key_start);
}

void branch_init(unsigned char* n, int32_t leftmost, int32_t previous, int32_t next, int16_t key_start) {
  node_set_first_word(n, leftmost);
  node_put_prev(n, previous);
  node_put_next(n, next);
  // Stays -1 although a leftmost child is given: the first insertion at -1 writes the first word
  // again and makes the count 0. Until then that word must be neither 0 nor NODE_LEAF_MARK, or the
  // page would pass for a free page or a leaf.
  node_put_count(n, -1);
  node_put_key_start(n, key_start);
}

int16_t descend_to_leaf(BtTree* t, const unsigned char* key, int16_t length, int32_t address, int32_t* leaf,
                        int* code, int16_t* position, int32_t* next, LeafPeek* peek) {
  int32_t page = t->file->root;
  const int64_t reads = pool_stats.reads;
  unsigned char* root = nullptr;
  for (int depth = 0; depth < kMaxDepth; ++depth) {
    PinnedNode p = node_hold(t, page, BTD_DESCEND);
    if (!p) return -1;
    const unsigned char* n = p.get();
    // Kept beyond the root's release, when its buffer may already hold another page, so it is
    // never read through here, only passed on with the root's page number.
    if (depth == 0) root = p.get();
    int16_t pos;
    int c = node_search(t, key, length, address, n, &pos);
    if (node_is_leaf(n)) {
      *leaf = page;
      *code = c;
      *position = pos;
      *next = node_next(n);
      // With c above 0 the position is past the leaf's last slot, so there is no entry to report
      // and peek stays untouched. Below 0, the slot may still hold the same key under a higher
      // address, which key_equal shows.
      if (peek != nullptr && c <= 0) {
        peek->address = slot_address(n, pos);
        peek->key_equal = c == 0 || t->compare(key, length, slot_key(n, pos), slot_length(n, pos)) == 0;
      }
      if (p.release(BTD_DESCEND) != 1) return -1;
      // A search whose levels fill the pool and that read pages makes the
      // root, which the next walk needs first, the most recently used, so
      // that the levels below are the first reused.
      if (t->file->height >= g_bt.buffers && pool_stats.reads != reads && !t->walk.open)
        pool_touch_image(t->file->paged, root, t->file->root);
      return 1;
    }
    if (node_first(n) == 0 || node_count(n) < 0) {
      p.release(BTD_DESCEND);
      return bt_corrupt(BTD_DESCEND);
    }
    page = c == 0 ? slot_child(n, pos) : branch_child(n, pos - 1);
    if (p.release(BTD_DESCEND) != 1) return -1;
  }
  return bt_corrupt(BTD_DESCEND);
}
