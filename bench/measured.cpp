// The callgrind marks of a measured phase: collection is on only while the
// phase runs, and its counts are dumped under the phase's label. Without
// valgrind's header the marks are nothing.
#include <functional>
#include <string>

#include "bench/compare.h"

#if __has_include(<valgrind/callgrind.h>)
#include <valgrind/callgrind.h>
#else
#define CALLGRIND_TOGGLE_COLLECT
#define CALLGRIND_DUMP_STATS_AT(x)
#endif

void measured(const std::string& label, const std::function<void()>& phase) {
  CALLGRIND_TOGGLE_COLLECT;
  phase();
  CALLGRIND_TOGGLE_COLLECT;
  CALLGRIND_DUMP_STATS_AT(label.c_str());
}
