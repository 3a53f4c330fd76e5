// SPDX-License-Identifier: MIT
// A clock for the programs under test: preloaded (LD_PRELOAD), it answers
// time() with the seconds written in the file DERADU_FAKE_CLOCK names, read
// at every call, so that a test can set the clock back or ahead while a
// program runs. Without the variable, or with a file that does not hold a
// number, the real clock answers. Built without the sanitizers, whose
// runtime must come first in a sanitized program.
#include <cstdio>
#include <cstdlib>
#include <ctime>

extern "C" time_t time(time_t* out) {
  const char* path = std::getenv("DERADU_FAKE_CLOCK");
  long long seconds = -1;
  if (path != nullptr) {
    if (FILE* f = std::fopen(path, "r")) {
      if (std::fscanf(f, "%lld", &seconds) != 1) seconds = -1;
      std::fclose(f);
    }
  }
  time_t now;
  if (seconds >= 0) {
    now = static_cast<time_t>(seconds);
  } else {
    struct timespec ts {};
    clock_gettime(CLOCK_REALTIME, &ts);
    now = ts.tv_sec;
  }
  if (out != nullptr) *out = now;
  return now;
}
