// SPDX-License-Identifier: MIT
#include "practice/fitted.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "dbfiles/schema.h"
#include "platform/names.h"
#include "practice/store.h"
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

bool read_double(const std::string& s, double lo, double hi, double* out) {
  if (s.empty() || s.size() > 40) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  if (*end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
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

bool open_table(const TableDef& def, Open* o, std::string* error) {
  o->t = db_open(def.name.c_str());
  if (o->t != nullptr) o->i = db_index(o->t, def.name.c_str());
  if (o->t == nullptr || o->i == nullptr || o->t->field_count != static_cast<int16_t>(kCount)) {
    // Its weights can always be fitted again from the log: say which files to remove.
    *error = db_errno == DBE_LOCKED
                 ? def.name + " is in use by another program"
                 : def.name + " cannot be opened; the defaults are used (remove " + data_path(".", def) +
                       " and " + index_path(".", def) + " to fit again)";
    return false;
  }
  return true;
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
  std::istringstream in(f[1]);
  for (double& x : r.w) {
    std::string part;
    if (!(in >> part) || !read_double(part, -1e9, 1e9, &x)) return false;
  }
  std::string extra;
  if (in >> extra) return false;
  if (fsrs::fit_detail::clip_weights(r.w, 1, true) != r.w) return false;
  double reviews;
  if (!fsrs::parse_time(f[2], &r.time) || !read_double(f[3], 0, 1e12, &reviews) ||
      !read_double(f[4], 0, 100, &r.loss_default) || !read_double(f[5], 0, 100, &r.loss_fitted) ||
      !read_double(f[6], 0, 1, &r.rmse_default) || !read_double(f[7], 0, 1, &r.rmse_fitted) ||
      !read_double(f[8], 0, 1, &r.least_work))
    return false;
  r.reviews = static_cast<long>(reviews);
  r.fitted = true;
  *out = r;
  return true;
}

FittedWeights fitted_load(const std::string& code, std::string* why) {
  why->clear();
  FittedWeights out;
  const TableDef& def = fitted_table(code);
  if (!exists(def)) return out;
  Open o;
  if (!open_table(def, &o, why)) return out;
  const char* key[] = {kKey};
  if (db_find(o.t, o.i, key) != DB_EXACT) return out;
  std::vector<std::string> f;
  if (!read_fields(o.t, o.i, &f)) {
    *why = def.name + ": the fitted weights cannot be read; the defaults are used";
    return out;
  }
  if (!decode_fitted(f, &out)) {
    *why = def.name + ": the fitted weights are damaged; the defaults are used";
    out = FittedWeights{};
  }
  return out;
}

bool fitted_save(const std::string& code, const FittedWeights& f, std::string* error) {
  const TableDef& def = fitted_table(code);
  if (!exists(def) && !create_table(".", def, error)) return false;
  Open o;
  if (!open_table(def, &o, error)) return false;
  std::vector<std::string> v = encode_fitted(f);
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
  return true;
}

bool fitted_reset(const std::string& code, std::string* error) {
  const TableDef& def = fitted_table(code);
  if (!exists(def)) return true;
  Open o;
  if (!open_table(def, &o, error)) return false;
  const char* key[] = {kKey};
  if (db_find(o.t, o.i, key) != DB_EXACT) return true;
  if (db_delete(o.t, o.i) != 1 || db_flush(o.t) != 1) {
    *error = def.name + ": the fitted weights could not be removed";
    return false;
  }
  return true;
}

std::string fitted_name(const FittedWeights& f) {
  if (!f.fitted) return "defaults";
  return "fitted " + fsrs::format_time(f.time).substr(0, 10) + " to " + std::to_string(f.reviews) +
         " reviews";
}
