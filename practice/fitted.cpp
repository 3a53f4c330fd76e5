// SPDX-License-Identifier: MIT
#include "practice/fitted.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>

#include "common/escape.h"
#include "dbfiles/records.h"
#include "dbfiles/schema.h"
#include "platform/file.h"
#include "platform/names.h"
#include "practice/store.h"
#include "practice/workload.h"
#include "recmgr/recmgr.h"

namespace {

constexpr const char* kKey = "fitted";
constexpr const char* kFields[] = {"NAME",  "WEIGHTS", "TIME",  "REVIEWS",  "LOSSD",
                                   "LOSSF", "RMSED",   "RMSEF", "LEASTWORK"};
constexpr size_t kCount = sizeof kFields / sizeof kFields[0];

TableDef make(const std::string& name) {
  return {name, {std::begin(kFields), std::end(kFields)}, {{name, 1, {"NAME"}}}};
}

std::string num(double v, const char* fmt = "%.6f") {
  char buf[64];
  std::snprintf(buf, sizeof buf, fmt, v);
  return buf;
}

// A number as encode_fitted writes it: an optional minus, 1 to 12 digits, a
// point and `decimals` digits (any count when -1); nothing else (no sign
// +, exponent, hex form, blank, NaN or infinity), within [lo, hi].
bool read_decimal(const std::string& s, int decimals, double lo, double hi, double* out) {
  size_t i = s.size() > 0 && s[0] == '-' ? 1 : 0;
  const size_t int_start = i;
  while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
  const size_t int_digits = i - int_start;
  if (int_digits == 0 || int_digits > 12) return false;
  if (decimals != 0) {
    if (i >= s.size() || s[i] != '.') return false;
    const size_t frac_start = ++i;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') i++;
    if (i - frac_start == 0 || (decimals > 0 && i - frac_start != static_cast<size_t>(decimals)))
      return false;
  }
  if (i != s.size()) return false;
  double v = std::strtod(s.c_str(), nullptr);
  if (!(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}

// A path of the current directory's file `name`, made whole for messages
// (escaped: a directory's name is outside input).
std::string whole_path(const std::string& name) {
  const std::string here = pf_working_dir();
  if (here.empty()) return escape_bytes(name);
  const std::string leaf = name.rfind("./", 0) == 0 ? name.substr(2) : name;
  return escape_bytes(leaf.rfind('/', 0) == 0 ? leaf : here + (here.back() == '/' ? "" : "/") + leaf);
}

struct Open {
  DbTable* t = nullptr;
  DbIndex* i = nullptr;
  ~Open() {
    if (t != nullptr) db_close(t);
  }
};

bool exists(const TableDef& def) {
  return pf_kind(data_path(".", def).c_str()) != PF_KIND_NONE &&
         pf_kind(index_path(".", def).c_str()) != PF_KIND_NONE;
}

// Why the table's record is not used, into *why with the data file's whole
// path (for stdout and stderr) and into *note, when asked, for a screen's two
// rows: the remedy first, the file by its name alone.
void say_unused(const TableDef& def, const std::string& reason, std::string* why, std::string* note) {
  *why = "the fitted weights in " + whole_path(data_path(".", def)) + " " + reason +
         "; the defaults are used. vu_diz optimize --reset clears them";
  if (note != nullptr)
    *note = "vu_diz optimize --reset clears the fitted weights in " + def.name + ".db, which " + reason +
            "; the defaults are used.";
}

bool open_table(const TableDef& def, Open* o, std::string* error, bool* damaged = nullptr,
                std::string* note = nullptr) {
  o->t = db_open(def.name.c_str());
  const int16_t why = db_errno;
  if (o->t != nullptr) o->i = db_index(o->t, def.name.c_str());
  if (o->t == nullptr || o->i == nullptr || o->t->field_count != static_cast<int16_t>(kCount)) {
    const bool locked = o->t == nullptr && why == DBE_LOCKED;
    if (damaged != nullptr) *damaged = !locked;
    // Its weights can always be fitted again from the log.
    if (locked) {
      *error = def.name + " is in use by another program";
    } else if (o->t == nullptr) {
      say_unused(def, "cannot be read (record manager error " + std::to_string(why) + ")", error, note);
    } else if (o->t->field_count != static_cast<int16_t>(kCount)) {
      say_unused(def,
                 "is not a table of fitted weights (" + std::to_string(o->t->field_count) + " fields, not " +
                     std::to_string(kCount) + ")",
                 error, note);
    } else {
      say_unused(def, "is not a table of fitted weights (no index named " + def.name + ")", error, note);
    }
    return false;
  }
  return true;
}

// Removes a fitted table's two files that no longer open: what they held
// can be fitted again from the review log. Under an exclusive lock on the
// data file, so that no program using the table loses it midway.
bool drop_table(const TableDef& def, std::string* error) {
  const std::string db = data_path(".", def), idx = index_path(".", def);
  int fd = pf_kind(db.c_str()) == PF_KIND_REGULAR ? pf_open_readonly(db.c_str()) : -1;
  if (fd >= 0 && pf_lock(fd, true) != 0) {
    pf_close(fd);
    *error = def.name + " is in use by another program";
    return false;
  }
  bool ok = true;
  for (const std::string& f : {idx, db})
    if (pf_kind(f.c_str()) != PF_KIND_NONE && pf_remove(f.c_str()) != 0) ok = false;
  if (fd >= 0) pf_close(fd);
  if (!ok) *error = "the damaged fitted weights in " + whole_path(db) + " cannot be removed";
  return ok;
}

}  // namespace

const TableDef& fitted_table(const std::string& code) {
  static const TableDef kjv = make("qv_kjvfw"), niv = make("qv_nivfw");
  return code == "NIV" ? niv : kjv;
}

std::vector<std::string> encode_fitted(const FittedWeights& f) {
  std::string w;
  for (size_t i = 0; i < f.w.size(); i++) w += (i > 0 ? " " : "") + num(f.w[i]);
  return {kKey,
          w,
          fsrs::format_time(f.time),
          std::to_string(f.reviews),
          num(f.loss_default),
          num(f.loss_fitted),
          num(f.rmse_default),
          num(f.rmse_fitted),
          num(f.least_work, "%.2f")};
}

bool decode_fitted(const std::vector<std::string>& f, FittedWeights* out) {
  if (f.size() != kCount || f[0] != kKey) return false;
  FittedWeights r;
  // Exactly 21 weights of 6 decimals, single blanks between them.
  const std::string& text = f[1];
  size_t at = 0;
  for (size_t i = 0; i < r.w.size(); i++) {
    size_t end = i + 1 < r.w.size() ? text.find(' ', at) : text.size();
    if (end == std::string::npos || !read_decimal(text.substr(at, end - at), 6, -1e6, 1e6, &r.w[i]))
      return false;
    at = end + 1;
  }
  // A fit of an earlier optimizer may hold first stabilities below the
  // scheduler's floor: the scheduler has always raised them to it.
  for (size_t i = 0; i < 4; i++)
    if (r.w[i] >= 0.001 && r.w[i] < fsrs::kInitStabilityMin) r.w[i] = fsrs::kInitStabilityMin;
  if (fsrs::fit_detail::clip_weights(r.w, 1, true) != r.w) return false;
  double reviews;
  if (!fsrs::parse_time(f[2], &r.time) || !read_decimal(f[3], 0, 0, 1e12, &reviews) ||
      !read_decimal(f[4], 6, 0, 100, &r.loss_default) || !read_decimal(f[5], 6, 0, 100, &r.loss_fitted) ||
      !read_decimal(f[6], 6, 0, 1, &r.rmse_default) || !read_decimal(f[7], 6, 0, 1, &r.rmse_fitted) ||
      !read_decimal(f[8], 2, 0, 1, &r.least_work))
    return false;
  // The least work is found among the retentions a search tries (0 unknown).
  if (r.least_work != 0 && !(r.least_work >= fsrs::kLeastWorkLow && r.least_work <= fsrs::kLeastWorkHigh))
    return false;
  r.reviews = static_cast<long>(reviews);
  r.fitted = true;
  *out = r;
  return true;
}

FittedWeights fitted_load(const std::string& code, std::string* why, std::string* note) {
  why->clear();
  if (note != nullptr) note->clear();
  FittedWeights out;
  const TableDef& def = fitted_table(code);
  const bool db = pf_kind(data_path(".", def).c_str()) != PF_KIND_NONE,
             idx = pf_kind(index_path(".", def).c_str()) != PF_KIND_NONE;
  if (!db && !idx) return out;
  if (db != idx) {
    *why = "the fitted weights in " + whole_path(data_path(".", def)) + " lack " +
           whole_path(db ? index_path(".", def) : data_path(".", def)) +
           "; the defaults are used. vu_diz optimize --reset clears them";
    if (note != nullptr)
      *note = "vu_diz optimize --reset clears the fitted weights in " + def.name + ".db, which lack " +
              def.name + (db ? ".idx" : ".db") + "; the defaults are used.";
    return out;
  }
  Open o;
  if (!open_table(def, &o, why, nullptr, note)) return out;
  const char* key[] = {kKey};
  if (db_find(o.t, o.i, key) != DB_EXACT) return out;
  std::vector<std::string> f;
  if (!read_fields(o.t, o.i, &f) || !decode_fitted(f, &out)) {
    say_unused(def, "are damaged", why, note);
    out = FittedWeights{};
  }
  return out;
}

bool fitted_save(const std::string& code, const FittedWeights& f, std::string* error) {
  const TableDef& def = fitted_table(code);
  // A record that would not read back is never written: the fit kept
  // before stays in use.
  std::vector<std::string> v = encode_fitted(f);
  FittedWeights check;
  if (!fsrs::time_fits(f.time) || !decode_fitted(v, &check)) {
    *error = def.name + ": the fitted weights would not read back (a weight, loss or time outside what the " +
             "record holds); the weights in use are kept";
    return false;
  }
  if (!exists(def) && !create_table(".", def, error)) return false;
  Open o;
  if (!open_table(def, &o, error)) return false;
  std::vector<const char*> p;
  for (const std::string& s : v) p.push_back(s.c_str());
  p.push_back(nullptr);
  const char* key[] = {kKey};
  int16_t found = db_find(o.t, o.i, key);
  int16_t r = found == DB_EXACT ? db_update(o.t, o.i, p.data()) : db_add(o.t, o.i, p.data());
  if (r != 1 || db_flush(o.t) != 1) {
    *error = def.name + ": the fitted weights could not be written (record manager error " +
             std::to_string(db_errno) + ")";
    return false;
  }
  // What was written is read back as practice will read it.
  std::vector<std::string> back;
  if (db_find(o.t, o.i, key) != DB_EXACT || !read_fields(o.t, o.i, &back) || back != v) {
    *error = "the fitted weights written to " + whole_path(data_path(".", def)) +
             " do not read back; vu_diz optimize --reset clears them";
    return false;
  }
  return true;
}

bool fitted_reset(const std::string& code, std::string* error) {
  const TableDef& def = fitted_table(code);
  if (pf_kind(data_path(".", def).c_str()) == PF_KIND_NONE &&
      pf_kind(index_path(".", def).c_str()) == PF_KIND_NONE)
    return true;
  bool damaged = false;
  {
    Open o;
    if (exists(def) && open_table(def, &o, error, &damaged)) {
      const char* key[] = {kKey};
      if (db_find(o.t, o.i, key) != DB_EXACT) return true;
      if (db_delete(o.t, o.i) == 1 && db_flush(o.t) == 1) return true;
      damaged = true;  // a record that cannot be removed: the table goes
    } else if (!exists(def)) {
      damaged = true;  // one of its two files alone
    }
  }
  if (!damaged) return false;
  return drop_table(def, error);
}

std::string fitted_name(const FittedWeights& f) {
  if (!f.fitted) return "defaults";
  return "fitted " + fsrs::format_time(f.time).substr(0, 10) + " to " + std::to_string(f.reviews) +
         (f.reviews == 1 ? " review" : " reviews");
}
