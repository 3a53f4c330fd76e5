// SPDX-License-Identifier: MIT
// Page buffer pool; the rules are in pool.h.
#include "btree/pool.h"

#include <cstring>
#include <new>

#include "btree/format.h"
#include "common/alloc.h"
#include "common/list.h"
#include "platform/file.h"
#include "wal/route.h"

int16_t pool_errno = 0;
PoolStats pool_stats = {0, 0};
void (*pool_trace)(int event, int fd, int32_t page, bool hit) = nullptr;

namespace {

BufferPool* g_pools = nullptr;
PagedFile* g_files = nullptr;

bool pool_known(const BufferPool* pool) {
  return list_contains(g_pools, pool);
}

// The file that file_known last found open with a known pool: nearly every
// call names it again. Forgotten (set to kNoFile, which no caller can
// name) whenever a file is closed or a pool goes.
const PagedFile kNoFile{};
const PagedFile* g_known_file = &kNoFile;

// Checks a file handle and its pool; sets the status when either is unknown.
bool file_known(const PagedFile* file) {
  if (file == g_known_file) return true;
  if (!list_contains(g_files, file)) {
    pool_errno = POOL_BAD_FILE;
    return false;
  }
  if (!pool_known(file->pool)) {
    pool_errno = POOL_BAD_POOL;
    return false;
  }
  g_known_file = file;
  return true;
}

void unlink_buffer(BufferPool* pool, PageBuffer* b) {
  if (b->prev != nullptr)
    b->prev->next = b->next;
  else
    pool->head = b->next;
  if (b->next != nullptr)
    b->next->prev = b->prev;
  else
    pool->tail = b->prev;
  b->next = b->prev = nullptr;
}

// Moves b to the most recently used end.
void touch(BufferPool* pool, PageBuffer* b) {
  if (pool->tail == b) return;
  unlink_buffer(pool, b);
  b->prev = pool->tail;
  pool->tail->next = b;
  pool->tail = b;
}

PageBuffer** bucket(BufferPool* pool, int fd, int32_t page) {
  auto h = static_cast<uint32_t>(page) * 2654435761u ^ static_cast<uint32_t>(fd) * 40503u;
  return &pool->buckets[h & static_cast<uint32_t>(pool->bucket_count - 1)];
}

void unhash(BufferPool* pool, PageBuffer* b) {
  if (b->fd < 0) return;
  for (PageBuffer** p = bucket(pool, b->fd, b->page); *p != nullptr; p = &(*p)->hash_next) {
    if (*p == b) {
      *p = b->hash_next;
      break;
    }
  }
  b->hash_next = nullptr;
}

// Gives a free buffer its page, whose bucket is `head`.
void assign(PageBuffer** head, PageBuffer* b, int fd, int32_t page, int16_t length) {
  b->fd = fd;
  b->page = page;
  b->length = length;
  b->dirty = false;
  b->checked = false;
  b->hash_next = *head;
  *head = b;
}

void make_free(BufferPool* pool, PageBuffer* b) {
  unhash(pool, b);
  b->fd = -1;
  b->page = -1;
  b->dirty = false;
  b->checked = false;
}

// Makes the bucket array fit the buffer count (a power of two at least
// as large), rehashing every buffer that holds a page. False when memory
// runs out; the old array then stays.
bool size_buckets(BufferPool* pool, int32_t buffers) {
  int32_t want = 8;
  while (want < buffers) want *= 2;
  if (pool->buckets != nullptr && want <= pool->bucket_count) return true;
  // An array of bucket heads: pointers.
  auto* fresh = static_cast<PageBuffer**>(
      mem_alloc(sizeof(PageBuffer*) * static_cast<size_t>(want)));  // NOLINT(bugprone-sizeof-expression)
  if (fresh == nullptr) return false;
  for (int32_t i = 0; i < want; ++i) fresh[i] = nullptr;
  mem_free(pool->buckets);
  pool->buckets = fresh;
  pool->bucket_count = want;
  for (PageBuffer* b = pool->head; b != nullptr; b = b->next) {
    b->hash_next = nullptr;
    if (b->fd < 0) continue;
    PageBuffer** head = bucket(pool, b->fd, b->page);
    b->hash_next = *head;
    *head = b;
  }
  return true;
}

// The page named by pool_keep_newest (g_keep nullptr: none).
PagedFile* g_keep = nullptr;
int32_t g_keep_page = 0;

PageBuffer* find_page(BufferPool* pool, int fd, int32_t page);

// Picks an unpinned buffer, writing a dirty one back first, and frees it.
PageBuffer* choose_for_reuse(BufferPool* pool) {
  if (g_keep != nullptr && g_keep->pool == pool && list_contains(g_files, g_keep)) {
    if (PageBuffer* k = find_page(pool, g_keep->fd, g_keep_page)) {
      if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_TOUCH, k->fd, k->page, true);
      touch(pool, k);
    }
  }
  for (PageBuffer* b = pool->head; b != nullptr; b = b->next) {
    if (b->pins > 0) continue;
    if (b->dirty && page_write(b->fd, b->page, b->length, b->image()) != 1) {
      pool_errno = POOL_IO;
      continue;
    }
    make_free(pool, b);
    return b;
  }
  pool_errno = POOL_NO_BUFFER;
  return nullptr;
}

PageBuffer* find_image(BufferPool* pool, const unsigned char* image) {
  for (PageBuffer* b = pool->tail; b != nullptr; b = b->prev)
    if (b->image() == image) return b;
  return nullptr;
}

// The buffer holding (fd, page) in the bucket `head`, or nullptr.
PageBuffer* find_in(PageBuffer* const* head, int fd, int32_t page) {
  for (PageBuffer* b = *head; b != nullptr; b = b->hash_next)
    if (b->page == page && b->fd == fd) return b;
  return nullptr;
}

PageBuffer* find_page(BufferPool* pool, int fd, int32_t page) {
  return find_in(bucket(pool, fd, page), fd, page);
}

}  // namespace

int16_t page_read(int fd, int32_t page, int16_t size, unsigned char* buffer) {
  int64_t pos = static_cast<int64_t>(page) * size;
  if (page < 0 || size < 0 || pos > INT32_MAX) return -1;
  ++pool_stats.reads;
  return wio_read_at(fd, static_cast<int32_t>(pos), buffer, size) == size ? 1 : -1;
}

int16_t page_write(int fd, int32_t page, int16_t size, const unsigned char* buffer) {
  int64_t pos = static_cast<int64_t>(page) * size;
  if (page < 0 || size < 0 || pos > INT32_MAX) return -1;
  ++pool_stats.writes;
  return wio_write_at(fd, static_cast<int32_t>(pos), buffer, size) == size ? 1 : -1;
}

BufferPool* pool_create(int16_t page_size, int16_t buffers) {
  pool_errno = POOL_OK;
  // The scratch image lies just after the pool's own fields, in one block.
  auto* pool = static_cast<BufferPool*>(mem_alloc(sizeof(BufferPool) + static_cast<size_t>(page_size)));
  if (pool == nullptr) {
    pool_errno = POOL_NO_MEMORY;
    return nullptr;
  }
  pool->scratch = reinterpret_cast<unsigned char*>(pool + 1);
  pool->page_size = page_size;
  pool->buckets = nullptr;
  pool->bucket_count = 0;
  list_push(&g_pools, pool);
  if (pool_add_buffers(pool, buffers) < buffers) {
    while (PageBuffer* b = pool->head) {
      unlink_buffer(pool, b);
      mem_free(b);
    }
    list_remove(&g_pools, pool);
    mem_free(pool->buckets);
    mem_free(pool);
    pool_errno = POOL_NO_MEMORY;
    return nullptr;
  }
  return pool;
}

int16_t pool_destroy(BufferPool* pool) {
  if (!pool_known(pool)) {
    pool_errno = POOL_BAD_POOL;
    return -1;
  }
  pool_errno = POOL_OK;
  g_known_file = &kNoFile;
  int16_t result = 1;
  while (PageBuffer* b = pool->head) {
    if (b->dirty && page_write(b->fd, b->page, b->length, b->image()) != 1) {
      pool_errno = POOL_IO;
      result = -1;
    }
    unlink_buffer(pool, b);
    mem_free(b);
  }
  list_remove(&g_pools, pool);
  mem_free(pool->buckets);
  mem_free(pool);
  return result;
}

int16_t pool_add_buffers(BufferPool* pool, int16_t n) {
  if (!pool_known(pool)) {
    pool_errno = POOL_BAD_POOL;
    return 0;
  }
  pool_errno = POOL_OK;
  if (n > 0 && !size_buckets(pool, static_cast<int32_t>(pool->buffer_count) + n)) {
    pool_errno = POOL_NO_MEMORY;
    return 0;
  }
  int16_t added = 0;
  for (; added < n; ++added) {
    void* mem = mem_alloc(sizeof(PageBuffer) + static_cast<size_t>(pool->page_size));
    if (mem == nullptr) {
      pool_errno = POOL_NO_MEMORY;
      break;
    }
    auto* b = new (mem) PageBuffer{nullptr, nullptr, 0, -1, -1, 0, false, false, nullptr};
    b->next = pool->head;
    if (pool->head != nullptr)
      pool->head->prev = b;
    else
      pool->tail = b;
    pool->head = b;
  }
  pool->buffer_count = static_cast<int16_t>(pool->buffer_count + added);
  return added;
}

int16_t pool_remove_buffers(BufferPool* pool, int16_t n) {
  if (!pool_known(pool)) {
    pool_errno = POOL_BAD_POOL;
    return 0;
  }
  pool_errno = POOL_OK;
  int16_t removed = 0;
  for (; removed < n; ++removed) {
    PageBuffer* b = choose_for_reuse(pool);
    if (b == nullptr) break;
    unlink_buffer(pool, b);
    mem_free(b);
  }
  pool_errno = POOL_OK;
  pool->buffer_count = static_cast<int16_t>(pool->buffer_count - removed);
  return removed;
}

PagedFile* pool_open_file(const char* name, BufferPool* pool) {
  if (!pool_known(pool)) {
    pool_errno = POOL_BAD_POOL;
    return nullptr;
  }
  pool_errno = POOL_OK;
  auto* file = static_cast<PagedFile*>(mem_alloc(sizeof(PagedFile)));
  if (file == nullptr) {
    pool_errno = POOL_NO_MEMORY;
    return nullptr;
  }
  // A file of an open log is read and written through the log, on the
  // log's own handle (a second open and lock would conflict with it).
  WalFile* routed = wal_routed_path(name);
  const bool borrowed = routed != nullptr;
  int fd = borrowed ? wal_file_handle(routed) : pf_open(name);
  if (fd < 0) {
    mem_free(file);
    pool_errno = POOL_IO;
    return nullptr;
  }
  unsigned char word[2];
  if (page_read(fd, 0, 2, word) != 1) {
    wio_close(fd);
    mem_free(file);
    pool_errno = POOL_IO;
    return nullptr;
  }
  const int16_t page_size = header_page_size(word);
  if (pool->page_size < page_size) {
    wio_close(fd);
    mem_free(file);
    pool_errno = POOL_PAGE_TOO_BIG;
    return nullptr;
  }
  // A page smaller than the header cannot be an index file; taking it
  // would make every later size computation meaningless.
  if (!page_size_holds_header(page_size)) {
    wio_close(fd);
    mem_free(file);
    pool_errno = POOL_IO;
    return nullptr;
  }
  file->fd = fd;
  file->pool = pool;
  file->page_size = page_size;
  file->changes = 0;
  file->borrowed = borrowed;
  list_push(&g_files, file);
  return file;
}

int16_t pool_close_file(PagedFile* file) {
  if (!file_known(file)) return -1;
  pool_errno = POOL_OK;
  int16_t result = pool_flush_file(file);
  BufferPool* pool = file->pool;
  for (PageBuffer* b = pool->head; b != nullptr; b = b->next) {
    if (b->fd != file->fd) continue;
    if (b->pins > 0) {
      // A caller error: the holder's image no longer names a page. The
      // buffer is freed all the same so that a later file with the same
      // descriptor never sees it.
      pool_errno = POOL_PINNED;
      result = -1;
      b->pins = 0;
    }
    make_free(pool, b);
  }
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_CLOSE, file->fd, -1, false);
  if (!file->borrowed) pf_close(file->fd);
  list_remove(&g_files, file);
  if (g_known_file == file) g_known_file = &kNoFile;
  mem_free(file);
  return result;
}

unsigned char* pool_get_page(PagedFile* file, int32_t page) {
  if (!file_known(file)) return nullptr;
  pool_errno = POOL_OK;
  BufferPool* pool = file->pool;
  // The bucket stays where it is while a buffer is freed for the page: the
  // array changes only when buffers are added.
  PageBuffer** head = bucket(pool, file->fd, page);
  PageBuffer* b = find_in(head, file->fd, page);
  if (b == nullptr) {
    b = choose_for_reuse(pool);  // its own touch, if any, comes first in a trace
    if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_GET, file->fd, page, false);
    if (b == nullptr) return nullptr;
    if (page_read(file->fd, page, file->page_size, b->image()) != 1) {
      pool_errno = POOL_IO;
      return nullptr;
    }
    assign(head, b, file->fd, page, file->page_size);
  } else if (__builtin_expect(pool_trace != nullptr, 0)) {
    pool_trace(POOL_TRACE_GET, file->fd, page, true);
  }
  ++b->pins;
  touch(pool, b);
  return b->image();
}

unsigned char* pool_new_page(PagedFile* file, int32_t page) {
  if (!file_known(file)) return nullptr;
  pool_errno = POOL_OK;
  BufferPool* pool = file->pool;
  // A buffer may still hold the page from a new page whose write failed:
  // it is taken again, so that no two buffers ever hold one page.
  PageBuffer** head = bucket(pool, file->fd, page);
  PageBuffer* b = find_in(head, file->fd, page);
  if (b != nullptr && b->pins > 0) {
    pool_errno = POOL_PINNED;
    return nullptr;
  }
  if (b == nullptr) {
    b = choose_for_reuse(pool);
    if (b == nullptr) return nullptr;
    assign(head, b, file->fd, page, file->page_size);
  }
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_NEW, file->fd, page, false);
  ++b->pins;
  b->dirty = false;
  b->checked = false;
  std::memset(b->image(), 0, static_cast<size_t>(pool->page_size));
  touch(pool, b);
  return b->image();
}

int16_t pool_release_page(PagedFile* file, unsigned char* image) {
  if (!file_known(file)) return -1;
  pool_errno = POOL_OK;
  PageBuffer* b = find_image(file->pool, image);
  if (b == nullptr || b->pins <= 0) {
    pool_errno = POOL_BAD_FILE;
    return -1;
  }
  --b->pins;
  touch(file->pool, b);
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_RELEASE, b->fd, b->page, true);
  return 1;
}

int16_t pool_release_changed(PagedFile* file, unsigned char* image, int16_t write_now) {
  if (!file_known(file)) return -1;
  pool_errno = POOL_OK;
  PageBuffer* b = find_image(file->pool, image);
  if (b == nullptr || b->pins <= 0) {
    pool_errno = POOL_BAD_FILE;
    return -1;
  }
  --b->pins;
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_RELEASE, b->fd, b->page, true);
  if (write_now != 0) {
    if (page_write(b->fd, b->page, b->length, image) != 1) {
      // The image holds the change and the file may not (or only part of
      // it): dirty, so that the next write-back or flush retries it.
      b->dirty = true;
      touch(file->pool, b);
      pool_errno = POOL_IO;
      return -1;
    }
    b->dirty = false;
  } else {
    b->dirty = true;
    ++file->changes;
  }
  touch(file->pool, b);
  return 1;
}

int16_t pool_touch_page(PagedFile* file, int32_t page) {
  if (!file_known(file)) return -1;
  pool_errno = POOL_OK;
  PageBuffer* b = find_page(file->pool, file->fd, page);
  if (b == nullptr) return 0;
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_TOUCH, file->fd, page, true);
  touch(file->pool, b);
  return 1;
}

void pool_touch_image(PagedFile* file, unsigned char* image, int32_t page) {
  PageBuffer* b = pool_buffer_of(image);
  if (b->fd != file->fd || b->page != page) return;
  if (__builtin_expect(pool_trace != nullptr, 0)) pool_trace(POOL_TRACE_TOUCH, file->fd, page, true);
  touch(file->pool, b);
}

void pool_keep_newest(PagedFile* file, int32_t page) {
  g_keep = file;
  g_keep_page = page;
}

int pool_discard_file(PagedFile* file) {
  if (!file_known(file)) return 0;
  pool_errno = POOL_OK;
  int pinned = 0;
  for (PageBuffer* b = file->pool->head; b != nullptr; b = b->next) {
    if (b->fd != file->fd) continue;
    if (b->pins == 0)
      make_free(file->pool, b);
    else
      ++pinned;
  }
  return pinned;
}

int16_t pool_flush_file(PagedFile* file) {
  if (!file_known(file)) return -1;
  pool_errno = POOL_OK;
  int16_t result = 1;
  for (PageBuffer* b = file->pool->head; b != nullptr; b = b->next) {
    if (b->fd != file->fd || !b->dirty) continue;
    if (page_write(b->fd, b->page, b->length, b->image()) == 1) {
      b->dirty = false;
    } else {
      pool_errno = POOL_IO;
      result = -1;
    }
  }
  return result;
}

int pool_pinned_count(const BufferPool* pool) {
  int n = 0;
  for (const PageBuffer* b = pool->head; b != nullptr; b = b->next)
    if (b->pins > 0) ++n;
  return n;
}
