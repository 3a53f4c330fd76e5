// SPDX-License-Identifier: MIT
#include "common/alloc.h"

#include <cstdlib>

namespace {
// Failing runs on two countdowns: while armed, mem_alloc uses up g_skip, then g_count; a negative
// g_count never runs down and keeps failing.
bool g_armed = false;
long g_skip = 0;
long g_count = 0;
long g_calls = 0;
}  // namespace

void* mem_alloc(size_t size) {
  ++g_calls;
  if (__builtin_expect(g_armed, 0) && g_count != 0) {
    if (g_skip > 0) {
      --g_skip;
    } else {
      if (g_count > 0 && --g_count == 0) g_armed = false;
      return nullptr;
    }
  }
  // calloc may return nullptr for zero bytes, which would look like exhausted memory.
  return std::calloc(1, size == 0 ? 1 : size);
}

void mem_free(void* p) {
  std::free(p);
}

void mem_fail_after(long skip, long count) {
  g_skip = skip;
  g_count = count;
  g_armed = count != 0;
}

void mem_fail_clear() {
  g_armed = false;
  g_skip = g_count = 0;
  g_calls = 0;
}

long mem_alloc_calls() {
  return g_calls;
}
