// SPDX-License-Identifier: MIT
// The fault seam, the call counts and the drive double; see seam.h.
//
// Invariant: seam_armed is true exactly when an operation or a short write
// is armed (rearmed() recomputes it after every change of an arm).
#include "platform/seam.h"

#include <string>

#include "platform/internal.h"

bool seam_armed = false;
PfStats seam_stats{};

namespace {

struct FaultArm {
  int skip = 0;
  int count = 0;  // 0: not armed; < 0: for ever
};

FaultArm g_arm[PF_OP_COUNT];
int g_short_skip = -1;  // < 0: no short write armed
int32_t g_short_bytes = 0;
int64_t g_fired = 0;
void (*g_open_pause)(const char*) = nullptr;

bool rearmed() {
  for (const FaultArm& a : g_arm)
    if (a.count != 0) return true;
  return g_short_skip >= 0;
}

// The drive double: drive number (0 = A) and its current directory.
bool g_double = false;
int g_double_drive = 2;
std::string g_double_dir;

}  // namespace

bool seam_hit_armed(PfOp op) {
  FaultArm& a = g_arm[op];
  if (a.count == 0) return false;
  if (a.skip > 0) {
    --a.skip;
    return false;
  }
  if (a.count > 0 && --a.count == 0) seam_armed = rearmed();
  ++g_fired;
  return true;
}

int32_t seam_short_write_limit(int32_t size) {
  if (__builtin_expect(!seam_armed, 1) || g_short_skip < 0) return size;
  if (g_short_skip > 0) {
    --g_short_skip;
    return size;
  }
  g_short_skip = -1;
  seam_armed = rearmed();
  if (g_short_bytes < size) ++g_fired;
  return g_short_bytes < size ? g_short_bytes : size;
}

bool seam_drive_double(int* drive, const char** dir) {
  if (!g_double) return false;
  *drive = g_double_drive;
  *dir = g_double_dir.c_str();
  return true;
}

void pf_set_drive_double(int drive, const char* dir) {
  g_double = true;
  g_double_drive = drive;
  g_double_dir = dir;
}

void pf_clear_drive_double() {
  g_double = false;
  g_double_dir.clear();
}

void pf_fault_fail(PfOp op, int skip, int count) {
  g_arm[op].skip = skip;
  g_arm[op].count = count;
  seam_armed = rearmed();
}

void pf_fault_short_write(int skip, int32_t bytes) {
  g_short_skip = skip;
  g_short_bytes = bytes;
  seam_armed = rearmed();
}

void pf_fault_clear() {
  for (FaultArm& a : g_arm) a = FaultArm{};
  g_short_skip = -1;
  seam_armed = false;
  g_fired = 0;
}

int64_t pf_fault_fired() {
  return g_fired;
}

void pf_set_open_pause(void (*pause)(const char* name)) {
  g_open_pause = pause;
}

void seam_open_pause(const char* name) {
  if (g_open_pause != nullptr) g_open_pause(name);
}

const PfStats& pf_stats() {
  return seam_stats;
}
void pf_stats_reset() {
  seam_stats = PfStats{};
}
