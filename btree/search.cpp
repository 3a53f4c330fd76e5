// SPDX-License-Identifier: MIT
// Search and cursor: placing a handle's cursor by key, stepping it along the
// leaf chain, and reading the entry under it. The cursor is a position, not
// a pin; no page stays pinned between calls.
#include "btree/tree_ops.h"

namespace {

void cursor_set(BtTree* t, int16_t state, int32_t page, int16_t slot) {
  t->state = state;
  t->page = page;
  t->slot = slot;
}

void cursor_after_last(BtTree* t) {
  cursor_set(t, BT_AFTER_LAST, -1, -1);
}
void cursor_before_first(BtTree* t) {
  cursor_set(t, BT_BEFORE_FIRST, -1, -1);
}

// Pins the leaf under the cursor (BTE_PIN at `detail`; BTE_DAMAGED when it
// is no leaf).
PinnedNode hold_leaf(BtTree* t, int32_t page, int16_t detail) {
  PinnedNode p = node_hold(t, page, detail);
  if (p && !node_is_leaf(p.get())) {
    p.release(detail);
    bt_corrupt(detail);
    return PinnedNode();
  }
  return p;
}

// Descends to the leaf for (key, address) and places the cursor on the first
// entry not below the pair. Returns 1, -3 (nothing there) or -1. With peek,
// *peeked tells whether peek holds the entry under the cursor (read in the
// leaf of the descent) or the cursor went on to a leaf not yet read.
int16_t descend(BtTree* t, const unsigned char* key, int16_t length, int32_t address,
                LeafPeek* peek = nullptr, bool* peeked = nullptr) {
  if (t->file->root == 0) {
    cursor_after_last(t);
    return BT_AFTER_LAST;
  }
  int32_t leaf, next;
  int code;
  int16_t pos;
  if (descend_to_leaf(t, key, length, address, &leaf, &code, &pos, &next, peek) != 1) return -1;
  if (peeked != nullptr) *peeked = code <= 0;
  if (code <= 0) {
    cursor_set(t, BT_ON_KEY, leaf, pos);
  } else if (next != 0) {
    cursor_set(t, BT_ON_KEY, next, 0);  // the pair is above every entry of this leaf
  } else {
    cursor_after_last(t);
    return BT_AFTER_LAST;
  }
  return 1;
}

// Pins the leaf under a cursor that is on a key and checks its slot
// (BTE_PIN, BTE_SLOT or BTE_DAMAGED at `detail`).
PinnedNode hold_cursor_slot(BtTree* t, int16_t detail) {
  PinnedNode p = hold_leaf(t, t->page, detail);
  if (p && (t->slot < 0 || t->slot >= node_count(p.get()))) {
    p.release(detail);
    bt_fail(BTE_SLOT, detail);
    return PinnedNode();
  }
  return p;
}

// Gives the address at `slot` of the pinned leaf once its pin is released:
// 1, or -1 (BTE_RELEASE at BTD_READ_ADDRESS, *address untouched).
int16_t release_with_address(PinnedNode& p, int16_t slot, int32_t* address) {
  const int32_t a = slot_address(p.get(), slot);
  if (p.release(BTD_READ_ADDRESS) != 1) return -1;
  *address = a;
  return 1;
}

// Reads the record address under a cursor known to be on a key.
int16_t read_address(BtTree* t, int32_t* address) {
  PinnedNode p = hold_cursor_slot(t, BTD_READ_ADDRESS);
  if (!p) return -1;
  int32_t a = slot_address(p.get(), t->slot);
  if (p.release(BTD_READ_ADDRESS) != 1) return -1;
  *address = a;
  return 1;
}

// Reads the record address under a cursor known to be on a key, and
// whether its key equals `key`, in one pin. 1, or -1 (BTE_PIN, BTE_SLOT,
// BTE_DAMAGED or BTE_RELEASE at BTD_READ_ADDRESS).
int16_t read_under_cursor(BtTree* t, const unsigned char* key, int16_t length, LeafPeek* out) {
  PinnedNode p = hold_cursor_slot(t, BTD_READ_ADDRESS);
  if (!p) return -1;
  const unsigned char* n = p.get();
  out->address = slot_address(n, t->slot);
  out->key_equal = t->compare(key, length, slot_key(n, t->slot), slot_length(n, t->slot)) == 0;
  return p.release(BTD_READ_ADDRESS);
}

}  // namespace

// Moves a cursor that is on a key to the following entry, as bt_next does.
// Shared with replacement. Returns 1, -3 or -1 (BTE_PIN or BTE_DAMAGED at
// BTD_NEXT).
int16_t cursor_advance_in(BtTree* t, const unsigned char* n) {
  int32_t page = t->page;
  int16_t slot = t->slot;
  if (slot >= node_count(n) - 1) {
    page = node_next(n);
    slot = 0;
  } else {
    ++slot;
  }
  if (page == 0) {
    cursor_after_last(t);
    return BT_AFTER_LAST;
  }
  cursor_set(t, BT_ON_KEY, page, slot);
  return 1;
}

int16_t bt_cursor_advance(BtTree* t) {
  PinnedNode p = hold_leaf(t, t->page, BTD_NEXT);
  if (!p) return -1;
  const int16_t r = cursor_advance_in(t, p.get());
  p.release(BTD_NEXT);
  return r;
}

int16_t bt_find(BtTree* tree, const void* key, int16_t length, int32_t* address) {
  bt_lastop = OP_FIND;
  if (!bt_check_handle(tree)) return -1;
  auto* k = static_cast<const unsigned char*>(key);
  LeafPeek peek{};
  bool peeked = false;
  int16_t r = descend(tree, k, length, 0, &peek, &peeked);
  if (r != 1) return r;
  if (!peeked && read_under_cursor(tree, k, length, &peek) != 1) return -1;
  *address = peek.address;
  return peek.key_equal ? 2 : 3;
}

int16_t bt_findexact(BtTree* tree, const void* key, int16_t length, int32_t* address) {
  bt_lastop = OP_FINDEXACT;
  if (!bt_check_handle(tree)) return -1;
  auto* k = static_cast<const unsigned char*>(key);
  int32_t want = *address;
  LeafPeek peek{};
  bool peeked = false;
  int16_t r = descend(tree, k, length, want, &peek, &peeked);
  if (r != 1) return r;
  if (!peeked && read_under_cursor(tree, k, length, &peek) != 1) return -1;
  *address = peek.address;
  return peek.key_equal && peek.address == want ? 2 : 3;
}

int16_t bt_next(BtTree* tree, int32_t* address) {
  bt_lastop = OP_NEXT;
  if (!bt_check_handle(tree)) return -1;
  switch (tree->state) {
    case BT_AFTER_LAST:
      return BT_AFTER_LAST;
    case BT_BEFORE_FIRST:
      if (tree->file->root == 0) {
        cursor_after_last(tree);
        return BT_AFTER_LAST;
      }
      cursor_set(tree, BT_ON_KEY, tree->file->first_leaf, 0);
      break;
    default: {
      PinnedNode p = hold_leaf(tree, tree->page, BTD_NEXT);
      if (!p) return -1;
      const int32_t from = tree->page;
      const int16_t r = cursor_advance_in(tree, p.get());
      if (r == 1 && tree->page == from && tree->slot >= 0) {  // the next entry is in this pin
        return release_with_address(p, tree->slot, address);
      }
      p.release(BTD_NEXT);
      if (r != 1) return r;
    }
  }
  return read_address(tree, address);
}

int16_t bt_last(BtTree* tree, int32_t* address) {
  bt_lastop = OP_LAST;
  if (!bt_check_handle(tree)) return -1;
  BtFile* f = tree->file;
  if (f->root == 0) {
    cursor_before_first(tree);
    return BT_BEFORE_FIRST;
  }
  PinnedNode p = hold_leaf(tree, f->last_leaf, BTD_LAST);
  if (!p) return -1;
  const int16_t count = node_count(p.get());
  cursor_set(tree, BT_ON_KEY, f->last_leaf, static_cast<int16_t>(count - 1));
  if (count > 0) {  // the entry is in this pin
    return release_with_address(p, tree->slot, address);
  }
  p.release(BTD_LAST);
  return read_address(tree, address);
}

int16_t bt_prev(BtTree* tree, int32_t* address) {
  bt_lastop = OP_PREV;
  if (!bt_check_handle(tree)) return -1;
  if (tree->state == BT_BEFORE_FIRST) return BT_BEFORE_FIRST;
  if (tree->state == BT_AFTER_LAST) {
    int16_t r = bt_last(tree, address);
    bt_lastop = OP_PREV;
    return r;
  }
  PinnedNode p = hold_leaf(tree, tree->page, BTD_PREV);
  if (!p) return -1;
  int32_t from = tree->page;
  if (tree->slot > 0 && tree->slot <= node_count(p.get())) {  // the entry before is in this pin
    --tree->slot;
    return release_with_address(p, tree->slot, address);
  }
  if (tree->slot > 0) {
    --tree->slot;
    p.release(BTD_PREV);
    return read_address(tree, address);
  }
  int32_t prev = node_prev(p.get());
  p.release(BTD_PREV);
  if (prev == 0) {
    cursor_before_first(tree);
    return BT_BEFORE_FIRST;
  }
  PinnedNode q = hold_leaf(tree, prev, BTD_PREV);
  if (!q) {
    cursor_set(tree, BT_ON_KEY, from, 0);
    return -1;
  }
  const int16_t count = node_count(q.get());
  cursor_set(tree, BT_ON_KEY, prev, static_cast<int16_t>(count - 1));
  if (count > 0) {  // the entry is in this pin
    return release_with_address(q, tree->slot, address);
  }
  q.release(BTD_PREV);
  return read_address(tree, address);
}

int16_t bt_address(BtTree* tree, int32_t* address) {
  bt_lastop = OP_ADDRESS;
  if (!bt_check_handle(tree)) return -1;
  if (tree->state != BT_ON_KEY) return tree->state;
  return read_address(tree, address);
}

int16_t bt_key(BtTree* tree, void* buffer, int16_t size) {
  int16_t length;
  int32_t address;
  return bt_entry(tree, buffer, size, &length, &address);
}

int16_t bt_entry(BtTree* tree, void* buffer, int16_t size, int16_t* length, int32_t* address) {
  bt_lastop = OP_KEY;
  if (!bt_check_handle(tree)) return -1;
  if (tree->state != BT_ON_KEY) return tree->state;
  PinnedNode p = hold_cursor_slot(tree, BTD_READ_KEY);
  if (!p) return -1;
  const unsigned char* n = p.get();
  const int16_t len = slot_length(n, tree->slot);
  int copy = len < size ? len : (size > 0 ? size : 0);
  auto* out = static_cast<unsigned char*>(buffer);
  std::memcpy(out, slot_key(n, tree->slot), static_cast<size_t>(copy));
  if (len < size) out[len] = '\0';
  *length = len;
  *address = slot_address(n, tree->slot);
  return p.release(BTD_READ_KEY);
}

int16_t bt_keylen(BtTree* tree, int16_t* length) {
  bt_lastop = OP_KEYLEN;
  if (!bt_check_handle(tree)) return -1;
  if (tree->state != BT_ON_KEY) return tree->state;
  PinnedNode p = hold_cursor_slot(tree, BTD_READ_KEY);
  if (!p) return -1;
  int16_t len = slot_length(p.get(), tree->slot);
  if (p.release(BTD_READ_KEY) != 1) return -1;
  *length = len;
  return 1;
}
