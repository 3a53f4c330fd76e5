// SPDX-License-Identifier: MIT
// Page buffer pool: a fixed set of page-sized buffers shared by every file
// opened through it. The pool knows nothing of nodes; a page is a run of
// bytes named by (file descriptor, page number).
//
// Rules of the pool:
//  1. A caller pins a page (pool_get_page reads it unless cached,
//     pool_new_page hands out a zero-filled image without reading) and
//     releases it exactly once, saying whether it changed it and whether the
//     change must reach the file at once.
//  2. A pinned buffer is never reused, removed or detached by the pool's own
//     choice. Pins are use counts, not locks.
//  3. A buffer is free (descriptor and page -1, never dirty) or holds one
//     page, clean or dirty. A dirty page is written back before its buffer
//     is reused, and by a flush, a close or the pool's destruction.
//  4. The recency list runs from the least recently used buffer (head) to
//     the most recently used (tail); every pin and release moves the buffer
//     to the tail; new buffers enter at the head. Reuse takes the first
//     unpinned buffer from the head that is clean or can be written back.
//  5. All buffers are allocated when the pool is made or grown, never on a
//     page request; so is the scratch image.
//  6. Page n of a file lies at byte n x the file's page size; one page
//     access is one positioned read or write of exactly that size (the
//     same as a seek to it and a read or write, in one system call).
//  7. A file of an open log (wal/route.h) is opened on the log's handle,
//     and its pages are read and written back through the log: a dirty
//     page's write-back, an eviction included, goes into the log's open
//     transaction, never into the file.
#pragma once

#include <cstdint>

struct PageBuffer {
  PageBuffer* next;  // toward the most recently used end
  PageBuffer* prev;
  int16_t pins;
  int fd;        // -1 when free
  int32_t page;  // -1 when free
  int16_t length;
  bool dirty;
  // The node layer's mark that the image passed its layout check; cleared
  // whenever the image is read or handed out new. The library's own
  // changes keep a layout sound, so a changed image keeps its mark.
  bool checked;
  PageBuffer* hash_next;  // the next buffer in its (fd, page) bucket
  unsigned char* image() { return reinterpret_cast<unsigned char*>(this + 1); }
};

// The buffer of an image that the pool handed out and that is still pinned.
inline PageBuffer* pool_buffer_of(unsigned char* image) {
  return reinterpret_cast<PageBuffer*>(image) - 1;
}

struct BufferPool {
  BufferPool* next;
  PageBuffer* head;  // least recently used
  PageBuffer* tail;  // most recently used
  int16_t page_size;
  int16_t buffer_count;
  // Buffers holding a page, chained by (fd, page): a lookup never walks
  // the whole recency list. bucket_count is a power of two.
  PageBuffer** buckets;
  int32_t bucket_count;
  // One page-sized image of the pool's own, made with it (pool_scratch).
  unsigned char* scratch;
};

struct PagedFile {
  PagedFile* next;
  int fd;
  BufferPool* pool;
  int16_t page_size;
  int32_t changes;  // pool_release_changed calls that marked a page dirty
  bool borrowed;    // fd is an open log's (wal/route.h): never closed here
};

// pool_errno values.
enum : int16_t {
  POOL_OK = 0,
  POOL_BAD_POOL = 1,
  POOL_NO_MEMORY = 2,
  POOL_NO_BUFFER = 3,
  POOL_IO = 4,
  POOL_PINNED = 6,
  POOL_PAGE_TOO_BIG = 7,
  POOL_BAD_FILE = 8,
};

extern int16_t pool_errno;

// Every call sets pool_errno: POOL_OK on success. A pool or file handle
// the pool does not know is refused (POOL_BAD_POOL, POOL_BAD_FILE) with
// nothing done; its pointer is only compared, never followed.

// A pool of `buffers` free buffers of page_size bytes. On failure: nullptr
// (POOL_NO_MEMORY), nothing left allocated.
BufferPool* pool_create(int16_t page_size, int16_t buffers);
// A page-sized image that belongs to no file, for one call's copy of a page
// (it outlives no call). The pool never reads or writes it. Requires: a pool
// that pool_create made; one user at a time.
inline unsigned char* pool_scratch(BufferPool* pool) {
  return pool->scratch;
}
// Writes every dirty buffer back and frees the pool. Returns 1. On failure:
// -1; POOL_IO when a write failed (everything is freed all the same).
// Requires: its files closed first (a file left open is refused from then).
int16_t pool_destroy(BufferPool* pool);
// Adds n free buffers at the least recently used end; returns how many.
// On failure: fewer than n (POOL_NO_MEMORY), or 0 for an unknown pool.
int16_t pool_add_buffers(BufferPool* pool, int16_t n);
// Frees up to n buffers chosen as reuse chooses them (dirty ones written
// back first); returns how many. Pinned buffers and buffers that cannot be
// written stay, without a code.
int16_t pool_remove_buffers(BufferPool* pool, int16_t n);
// Opens the existing file `name` through the platform layer and takes its
// page size from its first two bytes. On failure: nullptr with POOL_IO (it
// cannot be opened or read, or its page size cannot hold the header),
// POOL_PAGE_TOO_BIG (above the pool's), POOL_NO_MEMORY; nothing left open.
PagedFile* pool_open_file(const char* name, BufferPool* pool);
// Writes the file's dirty pages, frees its buffers and closes it; the
// handle is gone whatever happens. Returns 1. On failure: -1 with POOL_IO
// (a write failed) or POOL_PINNED (a page was still pinned: freed anyway).
int16_t pool_close_file(PagedFile* file);
// Pins page `page` of the file, reading it unless a buffer holds it, and
// returns its image. On failure: nullptr with POOL_NO_BUFFER (every buffer
// pinned or unwritable) or POOL_IO (the read failed; nothing pinned).
unsigned char* pool_get_page(PagedFile* file, int32_t page);
// Pins a zero-filled image for `page` without reading the file. On
// failure: nullptr with POOL_PINNED (the page is pinned already) or
// POOL_NO_BUFFER.
unsigned char* pool_new_page(PagedFile* file, int32_t page);
// Unpins an image that was changed: written at once when write_now, else
// marked dirty. Returns 1. On failure: -1 with POOL_BAD_FILE (not a pinned
// image of this pool: nothing done) or POOL_IO (the pin is gone, the write
// failed; the buffer is dirty, so that the next write-back retries it).
int16_t pool_release_changed(PagedFile* file, unsigned char* image, int16_t write_now);
// Unpins an image that was not changed. Returns 1. On failure: -1 with
// POOL_BAD_FILE (not a pinned image of this pool: nothing done).
int16_t pool_release_page(PagedFile* file, unsigned char* image);
// Frees every unpinned buffer of the file without writing it back: its
// changes not written are forgotten. Returns how many buffers of the file
// stayed because they are pinned (0 when every page left).
int pool_discard_file(PagedFile* file);
// Writes the file's dirty buffers back. Returns 1. On failure: -1 with
// POOL_IO; the buffers that could not be written stay dirty.
int16_t pool_flush_file(PagedFile* file);
// Moves the page's buffer to the most recently used end when the pool holds
// the page; never reads it. Returns 1 when it was there, else 0 (-1: file).
int16_t pool_touch_page(PagedFile* file, int32_t page);
// Names a page to be made the most recently used, when the pool holds it,
// each time just before a buffer is taken for another page (a read or a new
// page), until called again; file nullptr names none. The insertions and
// deletions name their walk's root, which the next walk needs first.
void pool_keep_newest(PagedFile* file, int32_t page);
// As pool_touch_page for an image the caller pinned and released in the
// same call: its buffer, when it still holds that page of the file, becomes
// the most recently used, found without a look-up. Never reads.
// Requires: image came from this pool, whose buffers were not removed since.
void pool_touch_image(PagedFile* file, unsigned char* image, int32_t page);
// One positioned read or write of `size` bytes at page x size, through the
// platform layer (counted in pool_stats). Returns 1. On failure: -1 for a
// negative page or size, an offset beyond 32 bits, or a short or failed
// transfer; pool_errno is the caller's to set.
int16_t page_read(int fd, int32_t page, int16_t size, unsigned char* buffer);
int16_t page_write(int fd, int32_t page, int16_t size, const unsigned char* buffer);

// Debug aid: the number of pinned buffers in the pool (0 after every public
// library call).
int pool_pinned_count(const BufferPool* pool);
// Counters of page reads and writes since the last reset (benchmarks).
struct PoolStats {
  int64_t reads;
  int64_t writes;
};
extern PoolStats pool_stats;
// Benchmarks only (bench/pool_sim): when set, called on every pin
// (POOL_TRACE_GET with whether the page was cached, POOL_TRACE_NEW), every
// release, every touch of a cached page and every file close (page -1), in
// the order they happen.
enum : int {
  POOL_TRACE_GET = 0,
  POOL_TRACE_NEW = 1,
  POOL_TRACE_RELEASE = 2,
  POOL_TRACE_CLOSE = 3,
  POOL_TRACE_TOUCH = 4
};
extern void (*pool_trace)(int event, int fd, int32_t page, bool hit);
