// SPDX-License-Identifier: MIT
// Fuzz target: table names of any bytes made into file names.
#include <cstring>
#include <string>

#include "recmgr/internal.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::string name(reinterpret_cast<const char*>(data), size);
  name = name.substr(0, name.find('\0'));
  char out[80];
  if (name_normalise(name.c_str(), out, 78) != nullptr) {
    if (std::strlen(out) > 77) __builtin_trap();
    name_set_extension(out, ".IDX");
    if (std::strlen(out) > 79) __builtin_trap();
  }
  return 0;
}
