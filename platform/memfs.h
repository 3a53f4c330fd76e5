// An in-memory back end of the file layer, for fuzzing: while it is on,
// every pf_ call works on files held in memory, never on the disk. Names
// are matched without regard to case, as DOS names are.
#pragma once

#include <cstdint>
#include <string>

void pf_memfs_enable(bool on);
void pf_memfs_put(const std::string& name, const std::string& bytes);
bool pf_memfs_get(const std::string& name, std::string* bytes);
void pf_memfs_clear();

// The file layer's hooks.
bool memfs_active();
bool memfs_owns(int fd);
int memfs_open(const char* name);
int memfs_close(int fd);
int32_t memfs_seek(int fd, int32_t offset, bool from_end);
int32_t memfs_read(int fd, void* buffer, int32_t size);
int32_t memfs_write(int fd, const void* buffer, int32_t size);
int memfs_truncate(int fd, int32_t size);
