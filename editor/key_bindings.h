// SPDX-License-Identifier: MIT
// The key-to-action tables of the editor's screens (the topic grid, the
// verse list): each screen lists its keys in a table of KeyBinding, apart
// from the handlers that carry the actions out.
#pragma once

#include <span>

#include "screen/screen.h"

template <class Action>
struct KeyBinding {
  int code;
  Action action;
};

// The action bound to k in the table, `none` when no key is bound. The
// code alone counts: a plain character with the code of a bound extended
// key acts as that key ('S' as Del, 'H' as Up, 'P' as Down, ...).
template <class Action>
constexpr Action action_for(std::span<const KeyBinding<Action>> table, Key k, Action none) {
  for (const KeyBinding<Action>& b : table)
    if (b.code == k.code) return b.action;
  return none;
}
