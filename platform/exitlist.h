// SPDX-License-Identifier: MIT
// The run-time's exit list: functions run once when the program ends
// normally (return from main or exit()).
#pragma once

// Registers fn to run at exit. Registering the same function again does
// nothing. Returns 1, or -1 when the list is full.
int pf_atexit(void (*fn)());
