// SPDX-License-Identifier: MIT
// The callgrind marks of a measured phase: collection is on only while the
// phase runs, and its counts are dumped under the phase's label. Outside
// valgrind the marks do nothing.
#include <valgrind/callgrind.h>

#include <functional>
#include <string>

#include "bench/compare.h"

void measured(const std::string& label, const std::function<void()>& phase) {
  CALLGRIND_TOGGLE_COLLECT;
  phase();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}
