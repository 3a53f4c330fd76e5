// SPDX-License-Identifier: MIT
// Table names made into one normalised, absolute, upper-case DOS path:
// drive, absolute directory ending in a backslash, base name of at most 8
// characters, extension of a dot and at most 3. Slashes count as
// backslashes. The current drive and directory come from the platform.
#include "platform/names.h"

#include <cstring>

#include "recmgr/internal.h"

namespace {

char upper(char c) {
  return c >= 'a' && c <= 'z' ? static_cast<char>(c - 32) : c;
}
char slash(char c) {
  return c == '/' ? '\\' : c;
}

// Appends n characters (upper-cased, slashes turned) when they fit the room
// left, NUL included.
bool append(char* out, int16_t* used, int16_t room, const char* s, size_t n) {
  if (*used + static_cast<int>(n) + 1 > room) return false;
  for (size_t i = 0; i < n; ++i) out[*used + static_cast<int>(i)] = upper(slash(s[i]));
  *used = static_cast<int16_t>(*used + static_cast<int>(n));
  out[*used] = '\0';
  return true;
}

// The limits of a normalised name's parts.
constexpr size_t kDirectoryGiven = 63;     // the directory as given, after the drive
constexpr size_t kDirectoryAbsolute = 64;  // the absolute directory, both backslashes included
constexpr size_t kBaseName = 8;            // the base name
constexpr size_t kExtension = 4;           // the extension, its dot included
constexpr int16_t kNormalised = 77;        // the whole name

bool is_dot_component(const char* s) {
  return std::strcmp(s, ".") == 0 || std::strcmp(s, "..") == 0;
}

// The drive: "X:" from the name's first two characters when it holds a
// colon, else the current drive; *rest is what follows it. False when a
// colon stands anywhere but second.
bool drive_part(const char* name, char drive[3], const char** rest) {
  const char* colon = std::strchr(name, ':');
  *rest = name;
  drive[1] = ':';
  drive[2] = '\0';
  if (colon != nullptr) {
    if (colon != name + 1) return false;
    drive[0] = upper(name[0]);
    *rest = name + 2;
  } else {
    drive[0] = static_cast<char>('A' + pf_current_drive());
  }
  return true;
}

// The directory as given, upper-cased with slashes turned, into dir: up to
// and including the last backslash, and a final "." or ".." component too.
// *tail is the last component. False when the directory is too long.
bool directory_part(const char* rest, char dir[80], const char** tail) {
  size_t len = std::strlen(rest);
  const char* last = nullptr;
  for (const char* p = rest; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') last = p;
  size_t dir_len = last != nullptr ? static_cast<size_t>(last - rest) + 1 : 0;
  *tail = rest + dir_len;
  if (is_dot_component(*tail)) dir_len = len;
  if (dir_len > kDirectoryGiven) return false;
  for (size_t i = 0; i < dir_len; ++i) dir[i] = upper(slash(rest[i]));
  dir[dir_len] = '\0';
  return true;
}

// The absolute directory of dir on the drive into absolute: dir itself when
// it begins with a backslash, else the drive's current directory with dir's
// leading ".\" and "..\" steps taken. False when the current directory
// cannot be read, a step goes above the root, or the result is too long.
bool absolute_directory(const char* dir, char drive, char absolute[160]) {
  size_t dir_len = std::strlen(dir);
  if (dir[0] == '\\') {
    if (dir_len > kDirectoryAbsolute) return false;
    std::memcpy(absolute, dir, dir_len + 1);
    return true;
  }
  char current[80];
  if (!pf_current_dir(drive - 64, current, sizeof current)) return false;
  size_t cl = std::strlen(current);
  absolute[0] = '\\';
  for (size_t i = 0; i < cl; ++i) absolute[1 + i] = upper(slash(current[i]));
  size_t al = cl + 1;
  if (absolute[al - 1] != '\\') absolute[al++] = '\\';
  absolute[al] = '\0';
  const char* rel = dir;
  for (;;) {
    if (rel[0] == '.' && rel[1] == '\\') {
      rel += 2;
    } else if (rel[0] == '.' && rel[1] == '.' && rel[2] == '\\') {
      rel += 3;
      if (al <= 1) return false;  // above the root
      size_t i = al - 1;          // the backslash that ends the directory
      while (i > 0 && absolute[i - 1] != '\\') --i;
      al = i;
      absolute[al] = '\0';
    } else {
      break;
    }
  }
  size_t rl = std::strlen(rel);
  if (al + rl > kDirectoryAbsolute) return false;
  std::memcpy(absolute + al, rel, rl + 1);
  return true;
}

// The base name's length: the last component up to its last dot (none for
// "." and ".."). -1 when it is too long.
int base_name_length(const char* tail) {
  if (is_dot_component(tail)) return 0;
  const char* dot = std::strrchr(tail, '.');
  size_t base = dot != nullptr ? static_cast<size_t>(dot - tail) : std::strlen(tail);
  return base > kBaseName ? -1 : static_cast<int>(base);
}

// The extension: from the name's last dot after its last backslash or
// colon; *ext null when there is none (a dot alone is none). False when it
// is too long.
bool extension_part(const char* name, const char** ext) {
  *ext = nullptr;
  for (size_t i = std::strlen(name); i > 0; --i) {
    char c = slash(name[i - 1]);
    if (c == '\\' || c == ':') return true;
    if (c == '.') {
      const char* e = name + i - 1;
      size_t el = std::strlen(e);
      if (el == 1) return true;
      if (el > kExtension) return false;
      *ext = e;
      return true;
    }
  }
  return true;
}

}  // namespace

char* name_normalise(const char* name, char* out, int16_t room) {
  if (name == nullptr || out == nullptr || room < 1) return nullptr;
  int16_t used = 0;
  out[0] = '\0';
  char drive[3];
  const char* rest;
  if (!drive_part(name, drive, &rest)) return nullptr;
  if (!append(out, &used, room, drive, 2)) return nullptr;
  char dir[80];
  const char* tail;
  if (!directory_part(rest, dir, &tail)) return nullptr;
  char absolute[160];
  if (!absolute_directory(dir, drive[0], absolute)) return nullptr;
  if (!append(out, &used, room, absolute, std::strlen(absolute))) return nullptr;
  int base = base_name_length(tail);
  if (base < 0) return nullptr;
  if (base > 0 && !append(out, &used, room, tail, static_cast<size_t>(base))) return nullptr;
  const char* ext;
  if (!extension_part(name, &ext)) return nullptr;
  if (ext != nullptr && !append(out, &used, room, ext, std::strlen(ext))) return nullptr;
  return used <= kNormalised ? out : nullptr;
}

char* name_set_extension(char* name, const char* extension) {
  size_t n = std::strlen(name);
  for (size_t i = n; i > 0; --i) {
    char c = name[i - 1];
    if (c == '\\' || c == '/') break;
    if (c == '.') {
      std::memcpy(name + i - 1, extension, std::strlen(extension) + 1);
      return name;
    }
  }
  std::memcpy(name + n, extension, std::strlen(extension) + 1);
  return name;
}
