// SPDX-License-Identifier: MIT
// The exit statuses of the batch programs (vu_diz and bt_dump), which are
// also the results of a check or a rebuild (repair/repair.h).
#pragma once

// How a check, a rebuild, a dump or a vu_diz subcommand ended.
enum ExitStatus {
  kExitFine = 0,       // done; for check, nothing found
  kExitProblems = 1,   // it ran and found problems, or refused or skipped some input
  kExitCannotRun = 2,  // bad arguments, or it could not run (files missing, in use, unwritable)
};
