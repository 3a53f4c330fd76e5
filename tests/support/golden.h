// SPDX-License-Identifier: MIT
// Golden screens: the snapshots a screen test took on the virtual back end,
// compared whole (every cell's character and attribute) with a file
// committed beside the test. With DERADU_GOLDEN_UPDATE=1 in the environment
// the comparison rewrites the file instead and passes: run the test so after
// a deliberate change of what a screen shows, and read the file's diff
// before committing it.
//
// The file, one per test, holds each snapshot in turn: a header line, the
// 25 text rows between bars (box characters as drawn, a wide character once
// over its two cells), then the legend of the attributes the screen uses
// (letter = attribute byte, its colours) and the attribute map, one letter
// per cell. Rows are numbered 00-24 as the window kit counts them. A letter
// stands for the same attribute in every file; an attribute without one of
// its own gets a digit, in the order the file first uses it.
#pragma once

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "screen/screen.h"

// The file's text for these snapshots.
std::string golden_render(const std::vector<Snapshot>& snapshots);

// Compares the snapshots with dir/name.txt; on a mismatch the result names
// each row that differs, expected over actual, with a caret under each
// column that changed. A missing file fails and says how to write it.
::testing::AssertionResult golden_matches(const std::string& dir, const std::string& name,
                                          const std::vector<Snapshot>& snapshots);
