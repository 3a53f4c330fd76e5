// SPDX-License-Identifier: MIT
#include "platform/exitlist.h"

#include <cstdlib>

namespace {
constexpr int kMaxExits = 16;
void (*g_exits[kMaxExits])();
int g_exit_count = 0;
}  // namespace

int pf_atexit(void (*fn)()) {
  for (int i = 0; i < g_exit_count; ++i)
    if (g_exits[i] == fn) return 1;
  // Fullness is tested first, so a seventeenth function never reaches std::atexit; a failure there
  // leaves fn unrecorded, so a later call retries.
  if (g_exit_count == kMaxExits || std::atexit(fn) != 0) return -1;
  g_exits[g_exit_count++] = fn;
  return 1;
}
