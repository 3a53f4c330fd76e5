// SPDX-License-Identifier: MIT
// Operations shared between insertion, deletion and replacement.
#pragma once

#include "btree/node.h"

// Level results of one change, reported to the level above; -1 is a
// failure with the codes set.
enum : int16_t {
  LEVEL_DONE = 1,     // the change stayed inside the node
  LEVEL_SPLIT = 2,    // the node split; a new node follows it in its chain
  LEVEL_FREED = 3,    // (deletion) a page of this level was freed
  LEVEL_SHIFTED = 4,  // entries moved into a sibling; a separator went away
  LEVEL_PLACED = 5,   // as 4, and the new entry was placed while shifting
};

// Whether a level's result leaves pages of that level that the parent does
// not reference yet (a split or a shift), so the parent must resync.
inline bool level_needs_resync(int16_t r) {
  return r == LEVEL_SPLIT || r == LEVEL_SHIFTED || r == LEVEL_PLACED;
}

// Takes a page: the head of the free list, else a new page appended to the
// file and written at once (the header's highest page grows only once the
// write succeeded). Returns the pinned image and its number. On failure:
// nullptr with nothing pinned, BTE_DAMAGED, BTE_PIN, BTE_NEW_PAGE or
// BTE_RELEASE_CHANGED at BTD_ALLOC_PAGE.
unsigned char* bt_alloc_page(BtTree* t, int32_t* page);

// Moves a cursor that is on a key to the following entry (as bt_next):
// 1, or -3 past the last entry. Requires: the cursor on a key.
// On failure: -1, BTE_PIN or BTE_DAMAGED at BTD_NEXT, the cursor unchanged.
int16_t bt_cursor_advance(BtTree* t);
// As bt_cursor_advance, with n the image of the cursor's leaf, pinned by
// the caller. Never fails.
int16_t cursor_advance_in(BtTree* t, const unsigned char* n);

// Releases a guard after a step whose result is r: when the step failed,
// silently (the step's codes kept) and -1; else r, or -1 with the
// release's codes at `detail` when the release fails.
inline int16_t release_after(PinnedNode& p, bool changed, int16_t detail, int16_t r) {
  if (r == -1) {
    const BtCodes saved = bt_codes();
    if (changed)
      p.release_changed(detail);
    else
      p.release(detail);
    bt_restore_codes(saved);
    return -1;
  }
  int16_t rel = changed ? p.release_changed(detail) : p.release(detail);
  return rel == 1 ? r : -1;
}
