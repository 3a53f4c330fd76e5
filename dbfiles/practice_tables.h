// SPDX-License-Identifier: MIT
// The practice tables of a verse database: for each translation a card table
// (one record per verse practised: its schedule) and a review log (one record
// per review, appended); their names and fields are in verse/schema.h. They
// sit beside the verse tables and are made by the same record manager; a
// database made before practice existed gets them, empty, the first time
// practice starts.
#pragma once

#include <string>

#include "dbfiles/schema.h"
#include "verse/schema.h"

// Makes the practice tables of a translation in dir that are missing (both
// files absent). Returns false with a message when a table has only one of
// its two files or a file cannot be written; tables whose files both exist
// are left alone.
bool create_practice_tables(const std::string& dir, const std::string& code, std::string* error);
