// SPDX-License-Identifier: MIT
// The weights fitted to a translation's review log, kept in a small table of
// the record manager beside its practice tables: qv_kjvfw or qv_nivfw, one
// record keyed by NAME "fitted" (docs/FORMAT.md). No record, or no table,
// means the scheduler's defaults. A record that does not read back (a field
// missing, a weight not a number or outside its bound) is never used: the
// defaults are, and the reason is given.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "practice/optimize.h"
#include "verse/schema.h"

struct FittedWeights {
  fsrs::Weights w = fsrs::kDefaultWeights;
  bool fitted = false;                       // false: the defaults
  int64_t time = 0;                          // UTC minute of the fit
  long reviews = 0;                          // reviews in the log then
  double loss_default = 0, loss_fitted = 0;  // time-series log loss of each
  double rmse_default = 0, rmse_fitted = 0;
  double least_work = 0;  // the desired retention with the least work for knowledge kept (0 unknown)
};

// The table of a translation ("KJV" or "NIV").
const TableDef& fitted_table(const std::string& code);

std::vector<std::string> encode_fitted(const FittedWeights& f);
// False for fields that are not a record of ours, weights outside their bounds.
bool decode_fitted(const std::vector<std::string>& fields, FittedWeights* out);

// The weights in use for a translation, from the table in the current
// directory: the fitted ones, else the defaults. *why says why a record on
// file was not used (empty when none is on file or it was used), naming the
// data file whole; *note, when given, says it for a screen's two rows (the
// remedy first, the file by its name alone).
FittedWeights fitted_load(const std::string& code, std::string* why, std::string* note = nullptr);
// Keeps `f` as the translation's fitted weights, the table made when
// missing, the record replaced, flushed. False with a message on failure.
bool fitted_save(const std::string& code, const FittedWeights& f, std::string* error);
// Back to the defaults: the record removed (nothing to do without one).
bool fitted_reset(const std::string& code, std::string* error);

// "fitted 2027-01-02 to 4123 reviews" or "defaults", for screens and reports.
std::string fitted_name(const FittedWeights& f);
