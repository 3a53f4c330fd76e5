// SPDX-License-Identifier: MIT
// References to King James verses (reference.h) and their text from the
// installed Bible.
#pragma once

#include <string>

#include "verse/reference.h"

// The bible program to run: $VU_DIZ_BIBLE, else the installed one, else "".
std::string bible_program();
// The text of the verses, joined by single blanks; empty when the program
// does not give exactly them.
std::string kjv_text(const std::string& program, const Reference& r);
