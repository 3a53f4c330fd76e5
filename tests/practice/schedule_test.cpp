// SPDX-License-Identifier: MIT
// vu_diz schedule, run as a program: its lines against the reference
// scheduler's own answers for the same ratings (the last sequence of the
// committed vectors: good good again good from 2025-01-01T00:00Z).
#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "practice/fsrs.h"
#include "support/command.h"

namespace {

// The expected lines, made from the vectors' numbers.
std::string expected_from_vectors() {
  std::ifstream in(FSRS_VECTORS);
  std::string line, seq;
  std::vector<std::string> revs;
  while (std::getline(in, line)) {
    // Each "seq " line drops the reviews gathered before it, so after the loop seq and revs hold
    // the last sequence alone. A sequence appended to the vectors would take its place here.
    if (line.rfind("seq ", 0) == 0) {
      seq = line;
      revs.clear();
    } else if (line.rfind("rev ", 0) == 0) {
      revs.push_back(line);
    }
  }
  // The search starts past "seq " and finds the blank after the next word, leaving the retention
  // and the start in minutes since 1970: 20089 days times 1440 is 28928160.
  EXPECT_EQ(seq.substr(seq.find(' ', 4)), " 0.9 28928160");  // 2025-01-01T00:00Z
  // Ratings run from 1 to 4, so index 0 is only a filler.
  const char* names[] = {"", "again", "hard", "good", "easy"};
  const char* states[] = {"new", "learning", "review", "relearning"};
  std::string out;
  for (const std::string& r : revs) {
    std::istringstream s(r);
    std::string kind;
    int64_t now;
    int rating;
    s >> kind >> now >> rating;
    // A rev line holds one group of eight fields for each possible rating. Every group is read
    // before the test on g, since skipping the read would leave the stream at the wrong group: for
    // rating 3, groups 1 and 2 are read and dropped, and group 3 is printed.
    for (int g = 1; g <= 4; g++) {
      int state, days, step, reps, lapses;
      double st, diff;
      int64_t due;
      s >> state >> st >> diff >> days >> due >> step >> reps >> lapses;
      if (g != rating) continue;
      char buf[200];
      std::snprintf(buf, sizeof buf, "%s\t%s\t%s\t%.4f\t%.4f\t%d\t%s\n", fsrs::format_time(now).c_str(),
                    names[g], states[state], st, diff, days, fsrs::format_time(due).c_str());
      out += buf;
    }
  }
  return out;
}

TEST(Schedule, PrintsWhatTheReferenceSchedulerGives) {
  // Only the start is given: each later rating falls at the moment the one before made the card
  // due, as 00:10Z does here.
  CommandResult r =
      run_shell(std::string(VU_DIZ_BIN) + " schedule --start 2025-01-01T00:00Z good good again good");
  EXPECT_EQ(r.status, 0);
  EXPECT_EQ(r.out, expected_from_vectors());
  // The same start by default retention, written out.
  EXPECT_EQ(r.out,
            "2025-01-01T00:00Z\tgood\tlearning\t2.3065\t2.1181\t0\t2025-01-01T00:10Z\n"
            "2025-01-01T00:10Z\tgood\treview\t2.3065\t2.1112\t2\t2025-01-03T00:10Z\n"
            "2025-01-03T00:10Z\tagain\trelearning\t0.6077\t7.3922\t0\t2025-01-03T00:20Z\n"
            "2025-01-03T00:20Z\tgood\treview\t0.6598\t7.3801\t1\t2025-01-04T00:20Z\n");
}

TEST(Schedule, RefusesWhatItCannotUse) {
  const char* bad[] = {"",
                       "good --start 2025-02-30T00:00Z",
                       "good --retention 0",
                       "good --retention 1.5",
                       "good --retention x",
                       "Good",
                       "good --start",
                       "meh"};
  for (const char* args : bad) {
    CommandResult r = run_shell(std::string(VU_DIZ_BIN) + " schedule " + args);
    EXPECT_EQ(r.status, 2) << args << ": " << r.out;
    // A shell can itself end with status 2, so the output must also carry the command's own
    // prefix.
    EXPECT_NE(r.out.find("vu_diz schedule:"), std::string::npos) << args;
  }
  // Both runs share start and ratings, so that only the retention differs.
  CommandResult low =
      run_shell(std::string(VU_DIZ_BIN) + " schedule --start 2025-01-01T00:00Z --retention 0.7 easy good");
  CommandResult high =
      run_shell(std::string(VU_DIZ_BIN) + " schedule --start 2025-01-01T00:00Z --retention 0.97 easy good");
  EXPECT_EQ(low.status, 0);
  EXPECT_NE(low.out, high.out);  // a lower retention gives longer intervals
}

}  // namespace
