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

}  // namespace

char* name_normalise(const char* name, char* out, int16_t room) {
  if (name == nullptr || out == nullptr || room < 1) return nullptr;
  int16_t used = 0;
  out[0] = '\0';
  const char* colon = std::strchr(name, ':');
  const char* rest = name;
  char drive[3] = {0, ':', 0};
  if (colon != nullptr) {
    if (colon != name + 1) return nullptr;
    drive[0] = upper(name[0]);
    rest = name + 2;
  } else {
    drive[0] = static_cast<char>('A' + pf_current_drive());
  }
  if (!append(out, &used, room, drive, 2)) return nullptr;

  // Directory part: up to and including the last backslash, plus a final
  // "." or ".." component.
  size_t len = std::strlen(rest);
  const char* last = nullptr;
  for (const char* p = rest; *p != '\0'; ++p)
    if (*p == '\\' || *p == '/') last = p;
  size_t dir_len = last != nullptr ? static_cast<size_t>(last - rest) + 1 : 0;
  const char* tail = rest + dir_len;
  if (std::strcmp(tail, ".") == 0 || std::strcmp(tail, "..") == 0) dir_len = len;
  if (dir_len > 63) return nullptr;
  char dir[80];
  for (size_t i = 0; i < dir_len; ++i) dir[i] = upper(slash(rest[i]));
  dir[dir_len] = '\0';

  char absolute[160];
  if (dir[0] == '\\') {
    if (dir_len > 64) return nullptr;
    std::memcpy(absolute, dir, dir_len + 1);
  } else {
    char current[80];
    if (!pf_current_dir(drive[0] - 64, current, sizeof current)) return nullptr;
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
        if (al <= 1) return nullptr;  // above the root
        size_t i = al - 1;            // the backslash that ends the directory
        while (i > 0 && absolute[i - 1] != '\\') --i;
        al = i;
        absolute[al] = '\0';
      } else {
        break;
      }
    }
    size_t rl = std::strlen(rel);
    if (al + rl > 64) return nullptr;
    std::memcpy(absolute + al, rel, rl + 1);
  }
  if (!append(out, &used, room, absolute, std::strlen(absolute))) return nullptr;

  // Base name: the last component up to its last dot.
  if (std::strcmp(tail, ".") != 0 && std::strcmp(tail, "..") != 0) {
    const char* dot = std::strrchr(tail, '.');
    size_t base = dot != nullptr ? static_cast<size_t>(dot - tail) : std::strlen(tail);
    if (base > 8) return nullptr;
    if (!append(out, &used, room, tail, base)) return nullptr;
  }

  // Extension: from the last dot after the last backslash or colon.
  for (size_t i = std::strlen(name); i > 0; --i) {
    char c = slash(name[i - 1]);
    if (c == '\\' || c == ':') break;
    if (c == '.') {
      const char* ext = name + i - 1;
      size_t el = std::strlen(ext);
      if (el == 1) break;  // a dot alone is no extension
      if (el > 4) return nullptr;
      if (!append(out, &used, room, ext, el)) return nullptr;
      break;
    }
  }
  return used <= 77 ? out : nullptr;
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
