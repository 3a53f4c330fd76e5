// SPDX-License-Identifier: MIT
// The starter database: the four tables with the KJV pair filled from the
// sample verses that ship with the program (data/kjv_sample.txt).
#pragma once

#include <string>

// The sample verses as shipped: comment lines, then "topic TAB reference
// TAB text" lines.
const char* sample_verses_text();

// Makes the four tables in dir (which must exist and hold none of them) and
// fills qv_topic and qv_kjv. Returns false with a message in `error`.
bool make_sample_database(const std::string& dir, std::string* error);
