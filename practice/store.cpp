// SPDX-License-Identifier: MIT
#include "practice/store.h"

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <map>
#include <set>
#include <tuple>

#include "common/escape.h"
#include "common/number.h"
#include "dbfiles/practice_tables.h"
#include "dbfiles/replace.h"
#include "platform/file.h"
#include "platform/names.h"
#include "verse/schema.h"

namespace {

constexpr const char* kDeletedMark = "deleted";

std::string num(int64_t v) {
  return std::to_string(v);
}
// Fixed notation with eight decimals, so a value read back can differ slightly from the one saved:
// 3.1234567891 is stored as 3.12345679.
std::string dec8(double v) {
  char buf[64];
  std::snprintf(buf, sizeof buf, "%.8f", v);
  return buf;
}
// The limit of 12 characters keeps strtoll far from overflow, so errno need not be checked. The
// whole text must be a number: "12x" fails, as does a value outside lo to hi, and *out is then
// left unchanged.
bool parse_int(const std::string& s, int64_t lo, int64_t hi, int64_t* out) {
  if (s.empty() || s.size() > 12) return false;
  char* end = nullptr;
  long long v = std::strtoll(s.c_str(), &end, 10);
  if (*end != '\0' || v < lo || v > hi) return false;
  *out = v;
  return true;
}
bool parse_double(const std::string& s, double lo, double hi, double* out) {
  if (s.empty() || s.size() > 40) return false;
  char* end = nullptr;
  double v = std::strtod(s.c_str(), &end);
  // Written as a negated range test so that NaN, which strtod accepts as text, is refused too; v <
  // lo || v > hi would let it through.
  if (*end != '\0' || !(v >= lo && v <= hi)) return false;
  *out = v;
  return true;
}
// The cast loses nothing only while lo and hi themselves fit in 32 bits, so callers must keep them
// there.
bool parse_i32(const std::string& s, int64_t lo, int64_t hi, int32_t* out) {
  int64_t v;
  if (!parse_int(s, lo, hi, &v)) return false;
  *out = static_cast<int32_t>(v);
  return true;
}

// The pointers borrow the strings of f, so f must outlive the call that uses them. A null pointer
// ends the list.
std::vector<const char*> pointers(const std::vector<std::string>& f) {
  std::vector<const char*> p;
  for (const std::string& s : f) p.push_back(s.c_str());
  p.push_back(nullptr);
  return p;
}

// "verse N (TOPIC)" from the TOPIC and NUMBER of a card or a review (the
// same positions in both), shown safely.
std::string who_of(const std::vector<std::string>& f) {
  static_assert(int{card_field::kTopic} == int{log_field::kTopic} &&
                int{card_field::kNumber} == int{log_field::kNumber});
  auto safe = [](const std::string& s) { return escape_bytes(s.substr(0, 40)); };
  auto at = [&](int field) {
    return f.size() > static_cast<size_t>(field) ? safe(f[static_cast<size_t>(field)]) : "?";
  };
  return "verse " + at(card_field::kNumber) + " (" + at(card_field::kTopic) + ")";
}

// A save of several changes that failed after its first: under the log,
// every change since the last commit is taken back, so that the next save
// does not commit half of this one (a review without its card). Returns
// false, with db_errno as the failure left it.
bool taken_back(CardStore* s) {
  const int16_t error = db_errno;
  (void)db_rollback(s->log);
  db_errno = error;
  return false;
}

bool flush_both(CardStore* s) {
  // Both flushes are tried even when the first fails; putting ok last keeps && from skipping the
  // card table.
  bool ok = db_flush(s->log) == 1;
  return db_flush(s->cards) == 1 && ok;
}

// Positions log_by_card on the first log record of a card at or after `from`
// (a time text; empty for all). 1 on one, 0 none, -1 error.
int seek_log(CardStore* s, const std::string& topic, const std::string& number, const std::string& from,
             std::vector<std::string>* f) {
  const char* key[] = {topic.c_str(), number.c_str(), from.c_str(), ""};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return -1;
  if ((r != DB_EXACT && r != DB_NEAR) || s->log_by_card->state != DB_ON_RECORD) return 0;
  if (!read_fields(s->log, s->log_by_card, f)) return -1;
  return f->size() > log_field::kNumber && (*f)[log_field::kTopic] == topic &&
                 (*f)[log_field::kNumber] == number
             ? 1
             : 0;
}

// Removes the log records of a card from time `from` on.
bool delete_log_from(CardStore* s, const std::string& topic, const std::string& number,
                     const std::string& from, int* removed) {
  // Seeks afresh after each delete, so it does not depend on where the delete leaves the cursor.
  // The normal end is a seek that finds nothing more; the bound stops the loop with false if
  // records keep turning up. Records deleted before a failure stay deleted.
  for (int guard = 0; guard < 1000000; guard++) {
    std::vector<std::string> f;
    int r = seek_log(s, topic, number, from, &f);
    if (r < 0) return false;
    if (r == 0) return true;
    if (db_delete(s->log, s->log_by_card) != 1) return false;
    if (removed != nullptr) ++*removed;
  }
  return false;
}

// Every readable review of a card, in the order they were made (REPS, then
// TIME). False when the log cannot be read.
bool logs_of(CardStore* s, const std::string& topic, const std::string& number, std::vector<LogRecord>* out) {
  out->clear();
  const char* key[] = {topic.c_str(), number.c_str(), "", ""};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return false;
  std::vector<std::string> f;
  for (; (r == DB_EXACT || r == DB_NEAR || r == 1) && s->log_by_card->state == DB_ON_RECORD;
       r = db_next(s->log, s->log_by_card)) {
    if (!read_fields(s->log, s->log_by_card, &f)) return false;
    if (f.size() <= log_field::kNumber || f[log_field::kTopic] != topic || f[log_field::kNumber] != number)
      break;
    LogRecord l;
    if (decode_log(f, &l)) out->push_back(l);
  }
  if (r == -1) return false;
  std::stable_sort(out->begin(), out->end(), [](const LogRecord& a, const LogRecord& b) {
    return std::tie(a.after.reps, a.time) < std::tie(b.after.reps, b.time);
  });
  return true;
}

// The card as the last of its reviews left it.
void follow_log(CardRecord* c, const std::vector<LogRecord>& l) {
  c->card = l.back().after;
  c->card.last_review = l.back().time;
  c->card.reps = static_cast<int32_t>(l.size());
  c->mode = l.back().mode;
}

bool agrees(const CardRecord& c, const std::vector<LogRecord>& l) {
  return c.card.reps == static_cast<int32_t>(l.size()) &&
         (l.empty() || (l.back().time == c.card.last_review && l.back().after.state == c.card.state &&
                        l.back().after.reps == c.card.reps));
}

// Moves the card and log of (topic, number) to (to_topic, to_number) as
// `card` says (its key replaced): first a copy of every review at the new
// key (those already there kept), flushed; then the old reviews removed,
// flushed; then the card rewritten under its new key. A move cut off
// anywhere leaves every review at one key at least, and the same move done
// again finishes it.
bool move_card(CardStore* s, const std::string& topic, const std::string& number, CardRecord card) {
  std::vector<LogRecord> l;
  if (!logs_of(s, topic, number, &l)) return false;
  for (LogRecord r : l) {
    r.topic = card.topic;
    r.number = card.number;
    std::vector<std::string> lf = encode_log(r);
    const char* key[] = {lf[log_field::kTopic].c_str(), lf[log_field::kNumber].c_str(),
                         lf[log_field::kTime].c_str(), lf[log_field::kReps].c_str()};
    int16_t found = db_find(s->log, s->log_by_card, key);
    if (found == -1) return false;
    if (found == DB_EXACT) continue;
    if (db_add(s->log, nullptr, pointers(lf).data()) != 1) return false;
  }
  if (db_flush(s->log) != 1) return false;
  if (!delete_log_from(s, topic, number, "", nullptr) || db_flush(s->log) != 1) return false;
  CardRecord old;
  int found = store_find_card(s, topic, number, &old);
  if (found < 0) return false;
  std::vector<std::string> cf = encode_card(card);
  if (found == 1 ? db_update(s->cards, s->by_verse, pointers(cf).data()) != 1
                 : db_add(s->cards, nullptr, pointers(cf).data()) != 1)
    return false;
  return db_flush(s->cards) == 1;
}

// --- The card table of the first format, made anew -----------------------

bool file_exists(const std::string& path) {
  return pf_kind(path.c_str()) == PF_KIND_REGULAR;
}

// The first of path.v1, path.v1.1, ... that names nothing.
std::string old_format_name(const std::string& path) {
  std::string name = path + ".v1";
  for (int k = 1; pf_kind(name.c_str()) != PF_KIND_NONE && k < 1000; k++)
    name = path + ".v1." + std::to_string(k);
  return name;
}

// A practice table made anew beside the old one: the same fields, its own
// index still named after the table (qv_kjvcd -> qv_kjvcu, qv_kjvlg ->
// qv_kjvlu).
TableDef upgrade_table(const TableDef& ct) {
  TableDef t = ct;
  t.name = ct.name.substr(0, ct.name.size() - 1) + "u";
  return t;
}

// Field count of a table's data file through the record manager; 0 when
// it cannot be opened.
int field_count_of(const std::string& name) {
  DbTable* t = db_open(name.c_str());
  if (t == nullptr) return 0;
  int n = t->field_count;
  db_close(t);
  return n;
}

// Brings table `def` in the current directory from its older layout of
// `old_count` fields to the present one; `convert` makes a present record
// of an old one (false: not one to keep). The new table is made whole
// under the upgrade name and synced; the old files keep second names
// (.v1); the new index file, then the new data file are renamed over the
// old ones. A run cut off before the first rename starts again; one cut
// off between the two finishes with the second. `what` names the records
// in the note ("card(s)", "review(s)").
bool upgrade_layout(const TableDef& def, int old_count, const char* what,
                    const std::function<bool(std::vector<std::string>*)>& convert,
                    std::vector<std::string>* notes, std::string* error) {
  const TableDef ut = upgrade_table(def);
  const std::string db = data_path(".", def), idx = index_path(".", def);
  const std::string udb = data_path(".", ut), uidx = index_path(".", ut);
  auto fail = [&](const std::string& why) {
    *error = "the table " + def.name + " cannot be brought to the present format (" + why +
             "); the old one is untouched";
    return false;
  };
  if (file_exists(udb) && !file_exists(uidx) && file_exists(idx)) {
    // Cut off between the two renames: the new index is in place.
    if (std::string why; !put_in_place(udb, db, &why)) return fail("rename");
    notes->push_back(def.name + ": brought to the present format (finished after an interruption)");
    return true;
  }
  if (!file_exists(db) || !file_exists(idx)) {
    pf_remove(udb.c_str());
    pf_remove(uidx.c_str());
    return true;  // nothing of the older layout here
  }
  int fields = field_count_of(def.name);
  if (fields == 0) return true;  // in use, or unreadable: the open that follows says so
  if (fields != old_count) {
    pf_remove(udb.c_str());
    pf_remove(uidx.c_str());
    return true;
  }
  // Not begun, or cut off before any rename: made again from the old table.
  pf_remove(udb.c_str());
  pf_remove(uidx.c_str());
  std::vector<std::vector<std::string>> records;
  {
    DbTable* old = db_open(def.name.c_str());
    DbIndex* own = old != nullptr ? db_index(old, def.name.c_str()) : nullptr;
    if (own == nullptr) {
      if (old != nullptr) db_close(old);
      return fail("its index cannot be used: run vu_diz rebuild");
    }
    std::vector<std::string> f;
    int16_t r = db_first(old, own);
    for (; r == 1; r = db_next(old, own)) {
      if (!read_fields(old, own, &f)) {
        db_close(old);
        return fail("a record cannot be read: run vu_diz rebuild");
      }
      records.push_back(f);
    }
    db_close(old);
    if (r == -1) return fail("its index cannot be read: run vu_diz rebuild");
  }
  if (!create_table(".", ut, error)) return false;
  DbTable* t = db_open(ut.name.c_str());
  if (t == nullptr) return fail("the new table cannot be opened");
  int copied = 0;
  for (std::vector<std::string> f : records) {
    if (!convert(&f)) continue;
    if (db_add(t, nullptr, pointers(f).data()) != 1) {
      db_close(t);
      return fail("a record cannot be copied");
    }
    ++copied;
  }
  if (db_close(t) != 1) return fail("the new table cannot be written");
  for (const std::string& from : {db, idx}) {
    std::string keep = old_format_name(from);
    if (pf_link(from.c_str(), keep.c_str()) != 0) return fail("no second name for " + from);
  }
  // The new files keep the old ones' owner and mode (a run as root leaves them the user's).
  if (pf_rename_keeping(uidx.c_str(), idx.c_str()) != 0) return fail("rename");
  if (std::string why; !put_in_place(udb, db, &why)) return fail("rename");
  notes->push_back(def.name + ": " + std::to_string(copied) + " " + what +
                   " brought to the present format; the old files are kept as " + def.name + ".*.v1");
  return true;
}

// Brings the practice tables of `code` to the present format: a card table
// of the first format (no REFERENCE, DIGEST, VERSE; every card can also be
// made again from the log) and a review log made before MISSED (every
// record copied as it is, with nothing missed).
bool upgrade_practice_tables(const std::string& code, std::vector<std::string>* notes, std::string* error) {
  auto card = [](std::vector<std::string>* f) {
    f->resize(card_field::kCount);
    CardRecord c;
    if (!decode_card(*f, &c)) return false;  // the old table's rebuild would have named it
    *f = encode_card(c);
    return true;
  };
  auto review = [](std::vector<std::string>* f) {
    f->resize(log_field::kCount);  // a record that does not read is kept as it is, for rebuild to judge
    return true;
  };
  return upgrade_layout(practice_card_table(code), card_field::kFirstCount, "card(s)", card, notes, error) &&
         upgrade_layout(practice_log_table(code), log_field::kMissed, "review(s)", review, notes, error);
}

}  // namespace

std::string text_digest(const std::string& text) {
  uint64_t h = 1469598103934665603ULL;
  for (unsigned char c : text) h = (h ^ c) * 1099511628211ULL;
  char buf[20];
  std::snprintf(buf, sizeof buf, "%016llx", static_cast<unsigned long long>(h));
  return buf;
}

std::string history_number(const std::string& number, int k) {
  return number + "~" + std::to_string(k);
}

bool is_history_number(const std::string& number) {
  return number.find('~') != std::string::npos;
}

std::vector<std::string> encode_card(const CardRecord& c) {
  using namespace card_field;
  const fsrs::Card& k = c.card;
  std::vector<std::string> f(kCount);
  f[kTopic] = c.topic;
  f[kNumber] = c.number;
  f[kState] = fsrs::state_name(k.state);
  f[kStability] = dec8(k.stability);
  f[kDifficulty] = dec8(k.difficulty);
  f[kDue] = fsrs::format_time(k.due);
  f[kLast] = k.state == fsrs::State::New ? "" : fsrs::format_time(k.last_review);
  f[kReps] = num(k.reps);
  f[kLapses] = num(k.lapses);
  f[kMode] = num(c.mode);
  f[kStep] = num(k.step);
  f[kDays] = num(k.scheduled_days);
  f[kReference] = c.reference;
  f[kDigest] = c.digest;
  f[kVerse] = c.deleted ? kDeletedMark : "";
  if (c.deleted) f[kDue] = "";  // never due: the due index holds it before every time
  return f;
}

bool decode_card(const std::vector<std::string>& f, CardRecord* out) {
  using namespace card_field;
  if (f.size() != kCount && f.size() != kFirstCount) return false;
  CardRecord c;
  c.topic = f[kTopic];
  c.number = f[kNumber];
  if (f.size() == kCount) {
    if (f[kVerse] != "" && f[kVerse] != kDeletedMark) return false;
    c.reference = f[kReference];
    c.digest = f[kDigest];
    c.deleted = f[kVerse] == kDeletedMark;
  }
  int64_t mode;
  fsrs::Card& k = c.card;
  bool ok = fsrs::parse_state(f[kState], &k.state) && parse_double(f[kStability], 0, 36500, &k.stability) &&
            parse_double(f[kDifficulty], 0, 10, &k.difficulty) &&
            (c.deleted ? f[kDue].empty() : fsrs::parse_time(f[kDue], &k.due)) &&
            (f[kLast].empty() ? k.state == fsrs::State::New : fsrs::parse_time(f[kLast], &k.last_review)) &&
            parse_i32(f[kReps], 0, 1000000, &k.reps) && parse_i32(f[kLapses], 0, 1000000, &k.lapses) &&
            parse_int(f[kMode], 1, 6, &mode) && parse_i32(f[kStep], 0, 100, &k.step) &&
            parse_i32(f[kDays], 0, 36500, &k.scheduled_days);
  if (!ok) return false;
  c.mode = static_cast<int>(mode);
  *out = c;
  return true;
}

std::vector<std::string> encode_log(const LogRecord& l) {
  using namespace log_field;
  const fsrs::Card& k = l.after;
  std::vector<std::string> f(kCount);
  f[kTopic] = l.topic;
  f[kNumber] = l.number;
  f[kTime] = fsrs::format_time(l.time);
  f[kRating] = fsrs::rating_name(l.rating);
  f[kMode] = num(l.mode);
  f[kMistakes] = num(l.mistakes);
  f[kDays] = num(k.scheduled_days);
  f[kState] = fsrs::state_name(k.state);
  f[kStability] = dec8(k.stability);
  f[kDifficulty] = dec8(k.difficulty);
  f[kDue] = fsrs::format_time(k.due);
  f[kStep] = num(k.step);
  f[kReps] = num(k.reps);
  f[kLapses] = num(k.lapses);
  f[kMissed] = l.missed;
  return f;
}

bool decode_log(const std::vector<std::string>& f, LogRecord* out) {
  using namespace log_field;
  if (f.size() != kCount && f.size() != kMissed) return false;
  LogRecord l;
  if (f.size() == kCount) {
    if (f[kMissed].size() > 2000 || f[kMissed].find_first_not_of("0123456789,") != std::string::npos)
      return false;
    l.missed = f[kMissed];
  }
  l.topic = f[kTopic];
  l.number = f[kNumber];
  int64_t mode, mistakes;
  fsrs::Card& k = l.after;
  bool ok = fsrs::parse_time(f[kTime], &l.time) && fsrs::parse_rating(f[kRating], &l.rating) &&
            parse_int(f[kMode], 1, 6, &mode) && parse_int(f[kMistakes], 0, 10000, &mistakes) &&
            parse_i32(f[kDays], 0, 36500, &k.scheduled_days) && fsrs::parse_state(f[kState], &k.state) &&
            parse_double(f[kStability], 0, 36500, &k.stability) &&
            parse_double(f[kDifficulty], 0, 10, &k.difficulty) && fsrs::parse_time(f[kDue], &k.due) &&
            parse_i32(f[kStep], 0, 100, &k.step) && parse_i32(f[kReps], 0, 1000000, &k.reps) &&
            parse_i32(f[kLapses], 0, 1000000, &k.lapses);
  if (!ok) return false;
  l.mode = static_cast<int>(mode);
  l.mistakes = static_cast<int>(mistakes);
  l.after.last_review = l.time;
  *out = l;
  return true;
}

bool store_open(const std::string& code, CardStore* s, std::string* error, bool* locked) {
  *locked = false;
  *s = CardStore{};
  if (!upgrade_practice_tables(code, &s->notes, error)) {
    *locked = db_errno == DBE_LOCKED;
    if (*locked) *error = "the practice tables are in use by another program";
    return false;
  }
  if (!create_practice_tables(".", code, error)) return false;
  const TableDef &ct = practice_card_table(code), &lt = practice_log_table(code);
  s->cards = db_open(ct.name.c_str());
  if (s->cards == nullptr && db_errno == DBE_LOCKED) *locked = true;
  s->log = db_open(lt.name.c_str());
  if (s->log == nullptr && db_errno == DBE_LOCKED) *locked = true;
  if (s->cards != nullptr && s->log != nullptr) {
    s->by_verse = db_index(s->cards, ct.name.c_str());
    s->by_due = db_index(s->cards, kDueIndex);
    s->log_by_card = db_index(s->log, lt.name.c_str());
    s->log_by_time = db_index(s->log, kTimeIndex);
  }
  bool ok = s->cards != nullptr && s->log != nullptr && s->by_verse != nullptr && s->by_due != nullptr &&
            s->log_by_card != nullptr && s->log_by_time != nullptr &&
            s->cards->field_count == static_cast<int16_t>(ct.fields.size()) &&
            field_count_known(lt, static_cast<size_t>(s->log->field_count));
  if (!ok) {
    // Files this user may not write (or on a read-only file system) are no
    // damage: a rebuild would not help.
    bool unwritable = false;
    for (const TableDef* t : {&ct, &lt})
      for (const std::string& f : {data_path(".", *t), index_path(".", *t)}) {
        if (pf_kind(f.c_str()) != PF_KIND_REGULAR) continue;
        int fd = pf_open(f.c_str());
        if (fd >= 0)
          pf_close(fd);
        else if (errno == EACCES || errno == EPERM || errno == EROFS)
          unwritable = true;
      }
    *error = *locked      ? "the practice tables are in use by another program"
             : unwritable ? "the practice tables " + ct.name + " and " + lt.name +
                                " cannot be written: this user lacks the permission, or the file system "
                                "is read-only"
                          : "the practice tables " + ct.name + " and " + lt.name +
                                " cannot be used; run vu_diz rebuild";
    store_close(s);
    return false;
  }
  // The screen's form of the note: its rows cannot hold a long path.
  std::string why, note;
  s->weights = fitted_load(code, &why, &note);
  if (!note.empty()) s->notes.push_back(note);
  return true;
}

void store_close(CardStore* s) {
  if (s->cards != nullptr) db_close(s->cards);
  if (s->log != nullptr) db_close(s->log);
  std::vector<std::string> notes = std::move(s->notes);
  *s = CardStore{};
  s->notes = std::move(notes);
}

int store_find_card(CardStore* s, const std::string& topic, const std::string& number, CardRecord* out) {
  const char* key[] = {topic.c_str(), number.c_str()};
  int16_t r = db_find(s->cards, s->by_verse, key);
  if (r == -1) return -1;
  if (r != DB_EXACT) return 0;
  std::vector<std::string> f;
  if (!read_fields(s->cards, s->by_verse, &f)) return -1;
  if (!decode_card(f, out) || out->topic != topic || out->number != number) return -1;
  return 1;
}

int store_find_card_logged(CardStore* s, const std::string& topic, const std::string& number,
                           CardRecord* out) {
  int found = store_find_card(s, topic, number, out);
  if (found < 0) return -1;
  std::vector<LogRecord> l;
  if (!logs_of(s, topic, number, &l)) return -1;
  if (found == 0) {
    if (l.empty()) return 0;
    *out = CardRecord{};
    out->topic = topic;
    out->number = number;
    out->deleted = is_history_number(number);
  }
  if (!l.empty() && static_cast<int32_t>(l.size()) > out->card.reps) follow_log(out, l);
  return 1;
}

bool store_save_review(CardStore* s, const CardRecord& after, const LogRecord& log) {
  db_errno = 0;
  if (!fsrs::time_fits(log.time) || !fsrs::time_fits(after.card.due)) return false;
  CardRecord old;
  int found = store_find_card(s, after.topic, after.number, &old);
  if (found < 0) return false;
  std::vector<std::string> lf = encode_log(log);
  if (db_add(s->log, nullptr, pointers(lf).data()) != 1) return false;
  std::vector<std::string> cf = encode_card(after);
  if (found == 1) {
    if (store_find_card(s, after.topic, after.number, &old) != 1) return taken_back(s);
    if (db_update(s->cards, s->by_verse, pointers(cf).data()) != 1) return taken_back(s);
  } else if (db_add(s->cards, nullptr, pointers(cf).data()) != 1) {
    return taken_back(s);
  }
  return flush_both(s);
}

bool store_undo_review(CardStore* s, const LogRecord& log, const CardRecord* before) {
  // Only the card's last review can be taken back: nothing older is ever
  // removed from the log.
  std::vector<LogRecord> l;
  if (!logs_of(s, log.topic, log.number, &l)) return false;
  if (l.empty() || l.back().time != log.time || l.back().after.reps != log.after.reps) return false;
  const std::string t = fsrs::format_time(log.time), reps = num(log.after.reps);
  const char* key[] = {log.topic.c_str(), log.number.c_str(), t.c_str(), reps.c_str()};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return false;
  if (r != DB_EXACT || db_delete(s->log, s->log_by_card) != 1) return false;
  l.pop_back();
  CardRecord now;
  int found = store_find_card(s, log.topic, log.number, &now);
  if (found < 0) return taken_back(s);
  if (before == nullptr && l.empty()) {
    if (found == 1 && db_delete(s->cards, s->by_verse) != 1) return taken_back(s);
  } else {
    // The card as the reviews left it, in their order (REPS, then TIME):
    // the card before this review when it agrees with them, else made
    // from the last of them.
    CardRecord card = before != nullptr ? *before : now;
    card.topic = log.topic;
    card.number = log.number;
    if (!l.empty() && !agrees(card, l)) follow_log(&card, l);
    std::vector<std::string> cf = encode_card(card);
    if (found == 1 ? db_update(s->cards, s->by_verse, pointers(cf).data()) != 1
                   : db_add(s->cards, nullptr, pointers(cf).data()) != 1)
      return taken_back(s);
  }
  return flush_both(s);
}

bool store_retire_card(CardStore* s, const std::string& topic, const std::string& number,
                       std::string* moved_to) {
  CardRecord c;
  int found = store_find_card_logged(s, topic, number, &c);
  if (found <= 0) return found == 0;
  if (is_history_number(number)) {
    *moved_to = number;
    return true;
  }
  CardRecord probe;
  int k = 1;
  for (; k < 1000; k++) {
    int r = store_find_card(s, topic, history_number(number, k), &probe);
    if (r < 0) return false;
    if (r == 0) break;
  }
  c.number = history_number(number, k);
  c.deleted = true;
  *moved_to = c.number;
  return move_card(s, topic, number, c);
}

bool store_find_history(CardStore* s, const std::string& reference, std::vector<CardRecord>* out,
                        size_t limit) {
  // Deleted cards have an empty DUE: they come first in the due index.
  std::vector<std::string> f;
  for (int16_t r = db_first(s->cards, s->by_due); r == 1 && out->size() < limit;
       r = db_next(s->cards, s->by_due)) {
    if (!read_fields(s->cards, s->by_due, &f)) return false;
    if (f.size() != card_field::kCount || !f[card_field::kDue].empty()) break;
    CardRecord c;
    if (decode_card(f, &c) && c.deleted && !c.reference.empty() && c.reference == reference)
      out->push_back(c);
  }
  return true;
}

bool store_take_back(CardStore* s, const CardRecord& from, const std::string& topic,
                     const std::string& number, const std::string& reference, const std::string& digest,
                     CardRecord* out) {
  std::vector<LogRecord> l;
  if (!logs_of(s, from.topic, from.number, &l)) return false;
  CardRecord c = from;
  if (!l.empty()) follow_log(&c, l);
  c.topic = topic;
  c.number = number;
  c.deleted = false;
  c.reference = reference;
  c.digest = digest;
  if (c.card.state == fsrs::State::New || l.empty()) return false;  // nothing to take back
  if (!move_card(s, from.topic, from.number, c)) return false;
  *out = c;
  return true;
}

bool store_adopt(CardStore* s, CardRecord* c, const std::string& reference, const std::string& digest) {
  CardRecord now;
  if (store_find_card(s, c->topic, c->number, &now) != 1) return false;
  now.reference = reference;
  now.digest = digest;
  if (db_update(s->cards, s->by_verse, pointers(encode_card(now)).data()) != 1) return false;
  c->reference = reference;
  c->digest = digest;
  return true;
}

int store_follow_correction(CardStore* s, const std::string& topic, const std::string& number,
                            const std::string& old_reference, const std::string& old_text,
                            const std::string& reference, const std::string& text) {
  const bool same_ref = old_reference == reference, same_text = old_text == text;
  if (same_ref == same_text || is_history_number(number)) return 0;  // nothing, or both: another verse
  CardRecord c;
  int found = store_find_card(s, topic, number, &c);
  if (found <= 0) return found;
  if (c.deleted || (c.reference.empty() && c.digest.empty())) return 0;
  const std::string old_digest = text_digest(old_text), digest = text_digest(text);
  bool knew_before = c.reference == old_reference || c.digest == old_digest;
  bool knows_after = c.reference == reference || c.digest == digest;
  if (!knew_before || knows_after) return 0;
  if (same_ref)
    c.reference = reference;  // the text was corrected: the reference stays known
  else
    c.digest = digest;  // the reference was corrected: the text stays known
  return db_update(s->cards, s->by_verse, pointers(encode_card(c)).data()) == 1 ? 1 : -1;
}

int practice_follow_correction(const std::string& code, const std::string& topic, const std::string& number,
                               const std::string& old_reference, const std::string& old_text,
                               const std::string& reference, const std::string& text) {
  if ((old_reference == reference) == (old_text == text)) return 0;
  const TableDef& ct = practice_card_table(code);
  if (!file_exists(data_path(".", ct))) return 0;
  CardStore s;
  s.cards = db_open(ct.name.c_str());
  if (s.cards == nullptr) return -1;
  int status = 0;
  if (s.cards->field_count != card_field::kCount) {
    status = 0;  // the first format: its cards learn their verse at the next practice
  } else if (db_writable(s.cards) != 1 || (s.by_verse = db_index(s.cards, ct.name.c_str())) == nullptr) {
    status = -1;
  } else {
    status = store_follow_correction(&s, topic, number, old_reference, old_text, reference, text);
    if (status == 1 && db_flush(s.cards) != 1) status = -1;
  }
  if (db_close(s.cards) != 1 && status == 1) status = -1;
  return status;
}

namespace {

// What a review holds apart from the card it is filed under.
std::string review_content(LogRecord l) {
  l.topic.clear();
  l.number.clear();
  std::string out;
  for (const std::string& f : encode_log(l)) out += f + '\x1f';
  return out;
}

// Removes one log record of this key, time and REPS. False on failure.
bool delete_review(CardStore* s, const LogRecord& l) {
  std::vector<std::string> lf = encode_log(l);
  const char* key[] = {lf[log_field::kTopic].c_str(), lf[log_field::kNumber].c_str(),
                       lf[log_field::kTime].c_str(), lf[log_field::kReps].c_str()};
  int16_t r = db_find(s->log, s->log_by_card, key);
  if (r == -1) return false;
  return r != DB_EXACT || db_delete(s->log, s->log_by_card) == 1;
}

// Writes `c` under its key: replaced when a card is there, else added.
bool put_card(CardStore* s, const CardRecord& c) {
  CardRecord old;
  int found = store_find_card(s, c.topic, c.number, &old);
  if (found < 0) return false;
  std::vector<std::string> cf = encode_card(c);
  return found == 1 ? db_update(s->cards, s->by_verse, pointers(cf).data()) == 1
                    : db_add(s->cards, nullptr, pointers(cf).data()) == 1;
}

bool drop_card(CardStore* s, const std::string& topic, const std::string& number) {
  CardRecord old;
  int found = store_find_card(s, topic, number, &old);
  return found == 0 || (found == 1 && db_delete(s->cards, s->by_verse) == 1);
}

}  // namespace

bool store_finish_moves(CardStore* s, std::vector<std::string>* notes) {
  using Key = std::pair<std::string, std::string>;
  std::map<Key, std::vector<LogRecord>> logs;
  std::map<Key, CardRecord> cards;
  std::vector<std::string> f;
  int16_t r = db_first(s->log, s->log_by_card);
  for (; r == 1; r = db_next(s->log, s->log_by_card)) {
    if (!read_fields(s->log, s->log_by_card, &f)) return false;
    LogRecord l;
    if (decode_log(f, &l)) logs[{l.topic, l.number}].push_back(l);
  }
  if (r == -1) return false;
  for (r = db_first(s->cards, s->by_verse); r == 1; r = db_next(s->cards, s->by_verse)) {
    if (!read_fields(s->cards, s->by_verse, &f)) return false;
    CardRecord c;
    if (decode_card(f, &c)) cards.emplace(Key{c.topic, c.number}, c);
  }
  if (r == -1) return false;
  std::set<Key> histories;
  for (const auto& [key, l] : logs)
    if (is_history_number(key.second)) histories.insert(key);
  for (const auto& [key, c] : cards)
    if (is_history_number(key.second)) histories.insert(key);
  bool changed = false;
  auto sorted = [](std::vector<LogRecord>* l) {
    std::stable_sort(l->begin(), l->end(), [](const LogRecord& a, const LogRecord& b) {
      return std::tie(a.after.reps, a.time) < std::tie(b.after.reps, b.time);
    });
  };
  // The card at `key` made to follow its log (made when missing); gone when
  // its log is empty.
  auto settle = [&](const Key& key) -> bool {
    std::vector<LogRecord>& l = logs[key];
    auto it = cards.find(key);
    if (l.empty()) {
      if (it != cards.end() && !drop_card(s, key.first, key.second)) return false;
      cards.erase(key);
      return true;
    }
    sorted(&l);
    CardRecord c;
    if (it != cards.end()) {
      c = it->second;
      if (agrees(c, l)) return true;
    } else {
      c.topic = key.first;
      c.number = key.second;
      c.deleted = is_history_number(key.second);
    }
    follow_log(&c, l);
    if (!put_card(s, c)) return false;
    cards[key] = c;
    return true;
  };
  for (const Key& h : histories) {
    const Key b{h.first, h.second.substr(0, h.second.find('~'))};
    std::vector<LogRecord>& lh = logs[h];
    std::vector<LogRecord>& lb = logs[b];
    std::multiset<std::string> at_b;
    for (const LogRecord& l : lb) at_b.insert(review_content(l));
    size_t twice = 0;  // reviews of lh matched one for one in lb
    for (const LogRecord& l : lh) {
      auto m = at_b.find(review_content(l));
      if (m == at_b.end()) continue;
      at_b.erase(m);
      twice++;
    }
    auto ch = cards.find(h), cb = cards.find(b);
    if (twice > 0) {
      // The move started from the key whose card is there and was not made
      // by a rebuild from the copies (those have no reference).
      bool keep_h = cb == cards.end() ||
                    (ch != cards.end() && cb->second.reference.empty() && !ch->second.reference.empty());
      if (ch == cards.end() && cb != cards.end()) keep_h = false;
      // A key holding every review of the other is where they all are: the
      // other is a copy cut off, or the start of a move whose removals were
      // cut off.
      if (twice == lh.size() && lh.size() < lb.size()) keep_h = false;
      if (twice == lb.size() && lb.size() < lh.size()) keep_h = true;
      std::vector<LogRecord>& from = keep_h ? lb : lh;
      const std::vector<LogRecord>& kept = keep_h ? lh : lb;
      std::multiset<std::string> copies;
      for (const LogRecord& l : kept) copies.insert(review_content(l));
      std::vector<LogRecord> rest;
      int removed = 0;
      for (const LogRecord& l : from) {
        auto c = copies.find(review_content(l));
        if (c == copies.end()) {
          rest.push_back(l);
          continue;
        }
        copies.erase(c);
        if (!delete_review(s, l)) return false;
        removed++;
      }
      from.swap(rest);
      const Key& gone = keep_h ? b : h;
      notes->push_back(who_of({gone.first, gone.second}) + ": " + std::to_string(removed) +
                       " review(s) held twice by a move cut off; kept at " + (keep_h ? h : b).second +
                       " only");
      if (!settle(gone) || !settle(keep_h ? h : b)) return false;
      changed = true;
    } else if (lh.empty() && ch != cards.end() && ch->second.card.reps > 0) {
      // Its reviews moved to the verse, its card not yet: the card at the
      // verse is made from them (its verse recorded at the next load).
      notes->push_back(who_of({h.first, h.second}) + ": its reviews were taken back to " + b.second +
                       "; the move is finished");
      if (!lb.empty() && cb == cards.end()) {
        CardRecord c = ch->second;
        c.number = b.second;
        c.deleted = false;
        c.reference.clear();
        c.digest.clear();
        sorted(&lb);
        follow_log(&c, lb);
        if (!put_card(s, c)) return false;
        cards[b] = c;
      }
      if (!drop_card(s, h.first, h.second)) return false;
      cards.erase(h);
      changed = true;
    }
  }
  return !changed || flush_both(s);
}

bool store_reconcile(CardStore* s, bool repair, std::vector<std::string>* notes,
                     std::vector<std::string>* kept_as_is, int* taken_back) {
  int back = 0;
  if (repair && !store_finish_moves(s, notes)) return false;
  // Every log record, by card, in time order; then every card against it.
  // Records that cannot be read are reported and, in a repair, removed.
  std::map<std::pair<std::string, std::string>, std::vector<LogRecord>> logs;
  std::vector<std::string> f;
  bool ok = true;
  // Moves on after the record at the cursor was read: past it, or onto the
  // one that follows when it was removed.
  auto step = [&](DbTable* t, DbIndex* i, bool remove) -> int16_t {
    if (!remove) return db_next(t, i);
    if (db_delete(t, i) != 1) {
      ok = false;
      return db_next(t, i);
    }
    return i->state == DB_ON_RECORD ? 1 : DB_AFTER_LAST;
  };
  for (int16_t r = db_first(s->log, s->log_by_card); r == 1;) {
    LogRecord l;
    if (!read_fields(s->log, s->log_by_card, &f)) return false;
    bool bad = !decode_log(f, &l);
    if (bad) {
      notes->push_back("a review of " + who_of(f) + " cannot be read" + (repair ? "; removed" : ""));
      back++;
    } else
      logs[{l.topic, l.number}].push_back(l);
    r = step(s->log, s->log_by_card, bad && repair);
  }
  for (auto& [key, l] : logs)
    std::stable_sort(l.begin(), l.end(), [](const LogRecord& a, const LogRecord& b) {
      return std::tie(a.after.reps, a.time) < std::tie(b.after.reps, b.time);
    });
  std::vector<CardRecord> cards;
  for (int16_t r = db_first(s->cards, s->by_verse); r == 1;) {
    CardRecord c;
    if (!read_fields(s->cards, s->by_verse, &f)) return false;
    bool bad = !decode_card(f, &c);
    if (bad) {
      notes->push_back("the card of " + who_of(f) + " cannot be read" + (repair ? "; removed" : ""));
      back++;
    } else {
      cards.push_back(c);
    }
    r = step(s->cards, s->by_verse, bad && repair);
  }
  // Two cards of one verse (a rebuild that kept both copies of a card whose
  // moving update was cut off): the one that agrees with its log stays, else
  // the one reviewed last. Without this, the second copy met an empty log
  // and a removal by key could take the copy that should stay.
  std::map<std::pair<std::string, std::string>, std::vector<size_t>> copies;
  for (size_t k = 0; k < cards.size(); k++) copies[{cards[k].topic, cards[k].number}].push_back(k);
  std::map<std::pair<std::string, std::string>, size_t> kept;  // verse -> which copy, in index order
  for (const auto& [key, at] : copies) {
    if (at.size() < 2) continue;
    const std::vector<LogRecord>& l = logs[key];
    auto agrees = [&](const CardRecord& c) {
      return c.card.reps == static_cast<int32_t>(l.size()) && !l.empty() &&
             l.back().time == c.card.last_review;
    };
    auto rank = [&](const CardRecord& c) {
      return std::tuple(agrees(c), c.card.state != fsrs::State::New ? c.card.last_review : INT64_MIN,
                        c.card.reps);
    };
    size_t best = 0;
    for (size_t k = 1; k < at.size(); k++)
      if (rank(cards[at[k]]) > rank(cards[at[best]])) best = k;
    kept[key] = best;
    notes->push_back(who_of({key.first, key.second}) + ": " + std::to_string(at.size()) + " cards; one kept" +
                     (repair ? ", the others removed" : ""));
    back++;
  }
  if (!kept.empty()) {
    std::vector<CardRecord> single;
    for (size_t k = 0; k < cards.size(); k++) {
      const std::vector<size_t>& at = copies[{cards[k].topic, cards[k].number}];
      auto it = kept.find({cards[k].topic, cards[k].number});
      if (it == kept.end() || at[it->second] == k) single.push_back(cards[k]);
    }
    cards.swap(single);
    // The copies not kept go, found again by their place among the verse's
    // cards in index order (nothing has changed since the walk above).
    std::map<std::pair<std::string, std::string>, size_t> seen;
    for (int16_t r = repair ? db_first(s->cards, s->by_verse) : 0; r == 1;) {
      CardRecord c;
      if (!read_fields(s->cards, s->by_verse, &f)) return false;
      bool drop = false;
      if (decode_card(f, &c)) {
        auto it = kept.find({c.topic, c.number});
        drop = it != kept.end() && seen[{c.topic, c.number}]++ != it->second;
      }
      r = step(s->cards, s->by_verse, drop);
    }
  }
  for (CardRecord& c : cards) {
    std::vector<LogRecord>& l = logs[{c.topic, c.number}];
    std::string who = who_of({c.topic, c.number});
    // The log decides: each of its records holds the card as that review
    // left it, and a review saved in the log is never taken back (a card
    // behind its log is one whose save was cut off, or a copy a rebuild
    // kept of two).
    // A card ahead of its log lost nothing: its log did (a log file cut or
    // lost, a review record damaged). The card is the only record left of
    // that schedule, so it stays as it is.
    const bool ahead =
        c.card.reps > static_cast<int32_t>(l.size()) &&
        (l.empty() || (c.card.reps >= l.back().after.reps && c.card.last_review >= l.back().time));
    if (ahead) {
      if (kept_as_is)
        kept_as_is->push_back(who + ": its card says " + count_of(c.card.reps, "review") +
                              ", its log holds " + std::to_string(l.size()) +
                              "; its log lost reviews, and the card is kept as it is");
    } else if (!agrees(c, l)) {
      notes->push_back(who + ": its card says " + count_of(c.card.reps, "review") + ", its log holds " +
                       std::to_string(l.size()) + "; the card follows the log");
      if (l.empty() || c.card.reps >= static_cast<int32_t>(l.size())) back++;
      if (l.empty()) {
        if (repair &&
            (store_find_card(s, c.topic, c.number, &c) != 1 || db_delete(s->cards, s->by_verse) != 1))
          ok = false;
        continue;
      }
      CardRecord fixed = c;
      follow_log(&fixed, l);
      std::vector<std::string> cf = encode_card(fixed);
      CardRecord dummy;
      if (repair && (store_find_card(s, c.topic, c.number, &dummy) != 1 ||
                     db_update(s->cards, s->by_verse, pointers(cf).data()) != 1))
        ok = false;
    }
    logs.erase({c.topic, c.number});
  }
  // Reviews without a card (its first save cut off, or its record lost):
  // the card is made again from them.
  for (auto& [key, l] : logs) {
    if (l.empty()) continue;
    notes->push_back(who_of({key.first, key.second}) + ": " + std::to_string(l.size()) +
                     " review(s) without a card; the card is made from them");
    CardRecord made;
    made.topic = key.first;
    made.number = key.second;
    made.deleted = is_history_number(key.second);
    follow_log(&made, l);
    if (repair && db_add(s->cards, nullptr, pointers(encode_card(made)).data()) != 1) ok = false;
  }
  if (repair && !flush_both(s)) ok = false;
  if (taken_back) *taken_back = back;
  return ok;
}

bool store_card_history(CardStore* s, const std::string& topic, const std::string& number,
                        std::vector<LogRecord>* out) {
  return logs_of(s, topic, number, out);
}
