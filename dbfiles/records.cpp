// SPDX-License-Identifier: MIT
#include "dbfiles/records.h"

bool read_fields(DbTable* t, DbIndex* i, std::vector<std::string>* fields, int16_t* length) {
  int16_t len = 0;
  if (t->field_count < 1 || t->field_count > 64) return false;
  if (db_reclen(t, i, &len) != 1 || len < 0) return false;
  if (length != nullptr) *length = len;
  std::vector<char> buf(static_cast<size_t>(len) + 1);
  std::vector<char*> f(static_cast<size_t>(t->field_count) + 1);
  // The size goes in as an int16_t, so it is capped: a record of 32767 bytes gives a buffer of
  // 32768, one more than the type holds, and 32767 is passed.
  if (db_read(t, i, f.data(), buf.data(), static_cast<int16_t>(buf.size() > 32767 ? 32767 : buf.size())) != 1)
    return false;
  fields->clear();
  for (int k = 0; k < t->field_count; k++)
    fields->push_back(f[static_cast<size_t>(k)] != nullptr ? f[static_cast<size_t>(k)] : "");
  return true;
}
