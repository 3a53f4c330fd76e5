// SPDX-License-Identifier: MIT
// Heap allocation for the record manager and the B-tree library, with a
// counting hook through which tests can make the Nth allocation fail.
#pragma once

#include <cstddef>

// Returns zero-filled memory, or nullptr when out of memory (or when the
// hook says so).
void* mem_alloc(size_t size);
void mem_free(void* p);

// Lets `skip` allocations succeed, then fails the next `count` (count < 0:
// every one from then on). mem_fail_clear() disarms.
void mem_fail_after(long skip, long count);
void mem_fail_clear();
// Allocations made since the last mem_fail_clear().
long mem_alloc_calls();
