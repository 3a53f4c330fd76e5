// SPDX-License-Identifier: MIT
// The practice tables in check and rebuild (which table to take), export and import. The TSV of
// export --practice is a header line, then one line per card
// ("card" TAB the card's fields) and one per review ("log" TAB the review's
// fields), the fields exactly as stored, so that import gives them back
// byte for byte; then the fitted weights, when there are some ("weights"
// TAB the fields of practice/fitted.h).
#include "tools/vu_diz/practice_tools.h"

#include <algorithm>
#include <cstdio>
#include <ctime>
#include <map>
#include <set>
#include <sstream>
#include <tuple>

#include "common/escape.h"
#include "dbfiles/practice_tables.h"
#include "platform/names.h"
#include "practice/answer.h"
#include "practice/fitted.h"
#include "practice/queue.h"
#include "practice/store.h"
#include "recmgr/recmgr.h"
#include "repair/files.h"
#include "tools/vu_diz/output.h"
#include "tools/vu_diz/tsv.h"
#include "tools/vu_diz/vu_diz.h"
#include "verse/schema.h"
#include "verse/verse_text.h"

namespace {

// Import compares the whole first line with this text, tab included, so a change here makes files
// exported before unreadable to it.
const char* const kPracticeHeader = "deradu practice\tv1";

bool exists_any(const std::string& dir, const TableDef& t) {
  return names_something(data_path(dir, t)) || names_something(index_path(dir, t));
}

// The pointers lead into the strings of f, so f must stay alive and unchanged while they are used.
// The callers pass the result to db_add within one expression, which keeps the vector itself alive
// for the call.
std::vector<const char*> pointers(const std::vector<std::string>& f) {
  std::vector<const char*> p;
  for (const std::string& s : f) p.push_back(s.c_str());
  return p;
}

// The words missed of a review as imported: empty, or positions in
// ascending order, each once, below `words` (the verse's words; negative when
// the verse is not in the verse table, so only the order is checked).
bool missed_positions_fit(const std::string& missed, long words) {
  if (missed.empty()) return true;
  long last = -1;
  std::istringstream in(missed + ",");
  for (std::string part; std::getline(in, part, ',');) {
    if (part.empty() || part.size() > 6 || part.find_first_not_of("0123456789") != std::string::npos)
      return false;
    long p = std::stol(part);
    if (p <= last || (words >= 0 && p >= words)) return false;
    last = p;
  }
  return in.eof();
}

}  // namespace

void add_practice_tables(const std::string& dir, Options* o) {
  if (has_flag(*o, "table")) return;
  for (const char* code : {"KJV", "NIV"}) {
    if (!o->translation.empty() && o->translation != code) continue;
    for (const TableDef* t : {&practice_card_table(code), &practice_log_table(code), &fitted_table(code)})
      if (exists_any(dir, *t) && std::find(o->tables.begin(), o->tables.end(), t) == o->tables.end())
        o->tables.push_back(t);
  }
}

int cmd_export_practice(const Options& o) {
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  const TableDef &ct = practice_card_table(code), &lt = practice_log_table(code);
  std::ostringstream out;
  out << kPracticeHeader << "\n";
  int line = 1;
  std::vector<int> escaped_lines;
  // A directory with no verse table of the translation holds no database:
  // an export of it is a mistyped name, not an empty history.
  const TableDef* verses = find_table(translation(code).verse_table);
  if (verses != nullptr && !names_something(data_path(dir, *verses))) {
    std::fprintf(stderr, "vu_diz export: %s is missing\n", escape_bytes(data_path(dir, *verses)).c_str());
    return kExitCannotRun;
  }
  if (names_something(data_path(dir, ct))) {
    TableCopy copy(dir, {&ct, &lt}, true);
    if (!copy.ok()) {
      std::fprintf(stderr, "vu_diz export: the %s practice tables cannot be read in %s\n", code.c_str(),
                   dir.c_str());
      return kExitCannotRun;
    }
    ScopedDir in(copy.path());
    CardStore s;
    std::string error;
    bool locked;
    if (!store_open(code, &s, &error, &locked)) {
      std::fprintf(stderr, "vu_diz export: %s\n", error.c_str());
      db_closeall();
      return kExitCannotRun;
    }
    // Each line as its fields are stored; a field with control bytes, tabs
    // or bytes that are not UTF-8 (from a damaged or hostile table) written
    // with them as \xHH, the line named on standard error.
    auto put = [&](const char* kind, const std::vector<std::string>& fields) {
      bool e = false;
      out << kind;
      for (const std::string& x : fields) {
        std::string safe = escape_bytes(x);
        e = e || safe != x;
        out << "\t" << safe;
      }
      out << "\n";
      ++line;
      if (e) escaped_lines.push_back(line);
    };
    std::vector<std::string> f;
    for (int16_t r = db_first(s.cards, s.by_verse); r == 1; r = db_next(s.cards, s.by_verse)) {
      CardRecord c;
      if (read_fields(s.cards, s.by_verse, &f) && decode_card(f, &c)) put("card", encode_card(c));
    }
    for (int16_t r = db_first(s.log, s.log_by_card); r == 1; r = db_next(s.log, s.log_by_card)) {
      LogRecord l;
      if (read_fields(s.log, s.log_by_card, &f) && decode_log(f, &l)) put("log", encode_log(l));
    }
    db_closeall();
  }
  // The weights fitted to these reviews, when vu_diz optimize kept some.
  {
    ScopedDir at(dir);
    std::string why;
    FittedWeights f = at.ok() ? fitted_load(code, &why) : FittedWeights{};
    if (f.fitted) {
      bool e = false;
      out << "weights";
      for (const std::string& x : encode_fitted(f)) {
        std::string safe = escape_bytes(x);  // as the card and review lines
        e = e || safe != x;
        out << "\t" << safe;
      }
      out << "\n";
      ++line;
      if (e) escaped_lines.push_back(line);
    }
  }
  // Replaced whole, never cut first: an earlier export stays until the new one is in place.
  std::string error;
  if (!write_output(output_file(o), out.str(), &error, dir)) {
    std::fprintf(stderr, "vu_diz export: %s\n", error.c_str());
    return kExitCannotRun;
  }
  for (int at : escaped_lines)
    std::fprintf(stderr,
                 "vu_diz export: line %d: control bytes or bytes that are not UTF-8, written as \\xHH\n", at);
  return escaped_lines.empty() ? kExitFine : kExitProblems;
}

int cmd_import_practice(const Options& o) {
  if (o.rest[0] != "-" && pf_is_dir(o.rest[0].c_str(), true)) {
    std::fprintf(stderr, "vu_diz import: %s is a directory: name the practice file, then the directory\n",
                 escape_bytes(o.rest[0]).c_str());
    return kExitCannotRun;
  }
  InputFile in(o.rest[0]);
  if (!in.ok()) {
    std::fprintf(stderr, "vu_diz import: cannot read %s: %s\n", in.name().c_str(), in.why().c_str());
    return kExitCannotRun;
  }
  std::string dir = o.rest.size() > 1 ? o.rest[1] : ".";
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  // Practice tables belong beside a verse database: none is made elsewhere.
  const TableDef* verse_def = find_table(translation(code).verse_table);
  if (verse_def == nullptr || !exists_any(dir, *verse_def)) {
    std::fprintf(stderr, "vu_diz import: there is no verse database in %s\n", escape_bytes(dir).c_str());
    return kExitCannotRun;
  }
  // A dry run works on a private copy, so that not a byte of dir changes.
  TableCopy scratch(dir, {}, false);
  if (o.dry_run) {
    std::string why;
    bool copied = true;
    for (const TableDef* t : {&practice_card_table(code), &practice_log_table(code), verse_def})
      for (const auto& [from, to] : {std::pair{data_path(dir, *t), data_path(scratch.path(), *t)},
                                     std::pair{index_path(dir, *t), index_path(scratch.path(), *t)}})
        if (copied && names_something(from)) copied = copy_whole_file(from, to);
    if (!scratch.ok() || !copied || !create_practice_tables(scratch.path(), code, &why)) {
      std::fprintf(stderr, "vu_diz import: the practice tables cannot be copied for a dry run\n");
      return kExitCannotRun;
    }
    dir = scratch.path();
  }
  ScopedDir at(dir);
  CardStore s;
  std::string error;
  bool locked = false;
  DbTable* verses = at.ok() ? open_table(verse_def->name.c_str()) : nullptr;
  DbIndex* verse_idx = verses != nullptr ? db_index(verses, verse_def->name.c_str()) : nullptr;
  if (at.ok() && verse_idx == nullptr) {
    std::fprintf(stderr, "vu_diz import: the verse table in %s cannot be opened\n",
                 escape_bytes(dir).c_str());
    db_closeall();
    return kExitCannotRun;
  }
  if (!at.ok() || !store_open(code, &s, &error, &locked)) {
    std::fprintf(stderr, "vu_diz import: %s\n", at.ok() ? error.c_str() : ("cannot enter " + dir).c_str());
    db_closeall();
    return kExitCannotRun;
  }
  // Tables an import or session cut off while saving: rebuilt as vu_diz
  // rebuild does (a dry run's private copy too), then opened again.
  std::vector<const TableDef*> stale;
  for (const auto& [t, def] :
       {std::pair{s.cards, &practice_card_table(code)}, std::pair{s.log, &practice_log_table(code)}})
    if (db_writable(t) != 1 && db_errno == DBE_STALE_INDEX) stale.push_back(find_table(def->name));
  if (!stale.empty()) {
    db_closeall();
    s = CardStore{};
    std::printf("A session was cut off while saving: the practice tables are rebuilt first.\n");
    std::fflush(stdout);
    bool mended = std::find(stale.begin(), stale.end(), nullptr) == stale.end() &&
                  rebuild_cut_off(".", stale) == 0 && store_open(code, &s, &error, &locked);
    if (mended)
      for (DbTable* t : {s.cards, s.log}) mended = mended && db_writable(t) == 1;
    if (!mended) {
      std::fprintf(stderr,
                   "vu_diz import: the practice tables could not be put right; run vu_diz rebuild; "
                   "nothing was imported\n");
      db_closeall();
      return kExitCannotRun;
    }
  }
  // A card is added only when it agrees with its reviews in the file (the
  // card follows the last of them). A card on file already whose reviews
  // are all in the file (an import of this file cut off, or done before)
  // gets the file's reviews it lacks, compared as a multiset so that none
  // is held twice, and the file's card; one with reviews of its own that
  // the file does not hold keeps its schedule, and the file's lines of it
  // are skipped.
  struct Pending {
    int line;
    std::vector<std::string> fields;
    CardRecord card;
    std::vector<std::pair<int, LogRecord>> logs;
    bool on_file = false;         // a card of this verse is in the table already
    std::vector<LogRecord> held;  // its reviews there
  };
  std::map<std::pair<std::string, std::string>, Pending> pending;
  FittedWeights weights;  // the file's fitted weights, when it has some
  int weights_line = 0;   // and the line they are on
  std::vector<std::pair<std::string, std::string>> order;
  int line_no = 0, cards = 0, reviews = 0, skipped = 0, completed = 0;
  std::string line;
  auto skip_at = [&](int at, const std::string& why) {
    line_warning(in.name(), at, why + "; skipped");
    ++skipped;
  };
  auto skip = [&](const std::string& why) { skip_at(line_no, why); };
  auto fits = [](const std::string& topic, const std::string& number) {
    std::string plain = number.substr(0, number.find('~'));
    bool history_ok = plain.size() == number.size() ||
                      (number.size() > plain.size() + 1 && number.size() - plain.size() <= 4 &&
                       number.find_first_not_of("0123456789", plain.size() + 1) == std::string::npos);
    return !topic.empty() && topic_name_fits(topic) && one_to_three_digits(plain) && history_ok;
  };
  bool ok = true;
  // Every line is read up to the longest a record can make: an input
  // without line ends (a device, a binary file) stops at its first.
  constexpr size_t kMaxLine = 32767 + 64;
  bool too_long = false;
  auto next_line = [&]() {
    line.clear();
    std::streambuf* buf = in.stream().rdbuf();
    using Traits = std::char_traits<char>;
    for (Traits::int_type c = buf->sbumpc(); !Traits::eq_int_type(c, Traits::eof()); c = buf->sbumpc()) {
      if (Traits::to_char_type(c) == '\n') return true;
      if (line.size() == kMaxLine) return !(too_long = true);
      line.push_back(Traits::to_char_type(c));
    }
    return !line.empty();
  };
  while (next_line()) {
    ++line_no;
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line.empty()) continue;
    if (line_no == 1) {
      if (line != kPracticeHeader) {
        std::fprintf(stderr, "vu_diz import: %s is not a practice file of export --practice\n",
                     in.name().c_str());
        db_closeall();
        return kExitCannotRun;
      }
      continue;
    }
    std::vector<std::string> f = split_tabs(line);
    std::string kind = f.front();  // the first column: card or log
    f.erase(f.begin());
    if (kind == "card") {
      CardRecord c;
      if (!decode_card(f, &c) || !fits(c.topic, c.number) || encode_card(c) != f) {
        skip("not a card");
        continue;
      }
      // The verse a card names is shown on the practice screens: only
      // printable text, and a digest as the store writes it.
      bool hex = c.digest.size() == 16 && c.digest.find_first_not_of("0123456789abcdef") == std::string::npos;
      if (!is_printable_utf8(c.reference) || c.reference.size() > 400 || !(c.digest.empty() || hex)) {
        skip(
            "the card's reference or digest holds what no verse can (control bytes, bytes that are not "
            "UTF-8, a digest that is not 16 hex digits)");
        continue;
      }
      CardRecord old;
      int has = store_find_card(&s, c.topic, c.number, &old);
      std::vector<LogRecord> held;
      if (has < 0 || (has == 1 && !store_card_history(&s, c.topic, c.number, &held))) {
        skip("the card index cannot be read");
        continue;
      }
      if (pending.count({c.topic, c.number}) != 0) {
        skip("verse " + c.number + " (" + c.topic + ") has a card already in this file");
        continue;
      }
      pending[{c.topic, c.number}] = Pending{line_no, f, c, {}, has == 1, held};
      order.push_back({c.topic, c.number});
    } else if (kind == "log") {
      LogRecord l;
      // A line of an older export has no MISSED: it reads as none missed.
      std::vector<std::string> canonical;
      bool read = decode_log(f, &l);
      if (read) {
        canonical = encode_log(l);
        canonical.resize(f.size());
      }
      if (!read || !fits(l.topic, l.number) || canonical != f) {
        skip("not a review");
        continue;
      }
      Verse v;
      int found = practice_find_verse(verses, verse_idx, l.topic, l.number, &v);
      long words = found == 1 ? static_cast<long>(text_words(v.text).size()) : -1;
      if (!missed_positions_fit(l.missed, words)) {
        skip("the words missed (" + l.missed + ") are not ascending positions, each once" +
             (words >= 0 ? ", of the verse's " + std::to_string(words) + " words" : std::string()));
        continue;
      }
      auto it = pending.find({l.topic, l.number});
      if (it == pending.end()) {
        skip("a review of a card that this file does not add");
        continue;
      }
      it->second.logs.push_back({line_no, l});
    } else if (kind == "weights") {
      FittedWeights fw;
      if (!decode_fitted(f, &fw)) {
        skip("not fitted weights of vu_diz optimize");
        continue;
      }
      if (weights.fitted) {
        skip("a second line of fitted weights (the first is kept)");
        continue;
      }
      if (fw.time > static_cast<int64_t>(std::time(nullptr)) / 60) {
        skip("fitted weights dated after the clock (" + fsrs::format_time(fw.time) + ")");
        continue;
      }
      weights = fw;
      weights_line = line_no;
    } else {
      skip("not a card or a review");
    }
  }
  if (too_long) {
    line_warning(in.name(), line_no + 1,
                 "longer than any practice record can be; it and the rest of the file are not read");
    ++skipped;
    if (line_no == 0) {
      db_closeall();
      return kExitCannotRun;
    }
    ok = false;
  }
  int unsaved = 0;
  bool batch_failed = false;
  for (const auto& key : order) {
    Pending& p = pending[key];
    std::stable_sort(p.logs.begin(), p.logs.end(), [](const auto& a, const auto& b) {
      return std::tie(a.second.after.reps, a.second.time) < std::tie(b.second.after.reps, b.second.time);
    });
    const fsrs::Card& k = p.card.card;
    bool agrees = k.reps == static_cast<int32_t>(p.logs.size()) &&
                  (p.logs.empty() || (p.logs.back().second.time == k.last_review &&
                                      p.logs.back().second.after.state == k.state &&
                                      p.logs.back().second.after.reps == k.reps));
    // The schedule too is the one the last review gave: a card that says
    // otherwise (another stability, interval or due time) would schedule
    // the verse by numbers no review made.
    if (agrees && !p.logs.empty()) {
      const fsrs::Card& a = p.logs.back().second.after;
      if (a.stability != k.stability || a.difficulty != k.difficulty || a.lapses != k.lapses ||
          a.scheduled_days != k.scheduled_days || (!p.card.deleted && a.due != k.due)) {
        skip_at(p.line, "the card of verse " + p.card.number + " (" + p.card.topic +
                            ") has a schedule its last review did not give; it and its reviews");
        continue;
      }
    }
    if (!agrees) {
      skip_at(p.line, "the card of verse " + p.card.number + " (" + p.card.topic + ") says " +
                          std::to_string(k.reps) + " reviews, the file holds " +
                          std::to_string(p.logs.size()) + " that end otherwise; it and its reviews");
      continue;
    }
    // A card or review that failed part way may take the cards since the
    // last save with it (under the log they are dropped whole): a save says.
    auto save_after_failure = [&] {
      if (!o.dry_run && (db_flush(s.cards) != 1 || db_flush(s.log) != 1)) batch_failed = true;
      unsaved = 0;
    };
    std::multiset<std::vector<std::string>> missing;  // the file's reviews the table lacks
    for (const auto& at_l : p.logs) missing.insert(encode_log(at_l.second));
    bool own = false;  // the table holds a review of it that the file does not
    for (const LogRecord& l : p.held) {
      auto m = missing.find(encode_log(l));
      if (m == missing.end()) own = true;
      if (m != missing.end()) missing.erase(m);
    }
    if (own) {
      skip_at(p.line, "verse " + p.card.number + " (" + p.card.topic +
                          ") has a card already, with reviews this file does not hold; it and its reviews");
      continue;
    }
    if (p.on_file && missing.empty() && encode_card(p.card) == p.fields) {
      CardRecord now;
      if (store_find_card(&s, p.card.topic, p.card.number, &now) == 1 && encode_card(now) == p.fields)
        continue;  // on file already, whole
    }
    if (p.on_file) {
      CardRecord now;
      bool put = o.dry_run || (store_find_card(&s, p.card.topic, p.card.number, &now) == 1 &&
                               db_update(s.cards, s.by_verse, pointers(p.fields).data()) == 1);
      if (!put) {
        skip_at(p.line,
                "the card could not be replaced (record manager error " + std::to_string(db_errno) + ")");
        ok = false;
        save_after_failure();
        if (batch_failed) break;
        continue;
      }
      ++completed;
    } else if (!o.dry_run && db_add(s.cards, nullptr, pointers(p.fields).data()) != 1) {
      skip_at(p.line, "the card could not be added (record manager error " + std::to_string(db_errno) + ")");
      ok = false;
      save_after_failure();
      if (batch_failed) break;
      continue;
    } else {
      ++cards;
    }
    for (const auto& [at, l] : p.logs) {
      std::vector<std::string> lf = encode_log(l);
      auto m = missing.find(lf);
      if (m == missing.end()) continue;  // held already
      missing.erase(m);
      if (!o.dry_run && db_add(s.log, nullptr, pointers(lf).data()) != 1) {
        skip_at(at, "the review could not be added (record manager error " + std::to_string(db_errno) + ")");
        ok = false;
        save_after_failure();
        if (batch_failed) break;
        continue;
      }
      ++reviews;
    }
    if (batch_failed) break;
    // Saved in batches, each card with its reviews in one: an import cut
    // off keeps whole cards, and a run again adds the rest.
    unsaved += 1 + static_cast<int>(p.logs.size());
    if (!o.dry_run && unsaved >= g_write_batch) {
      unsaved = 0;
      if (db_flush(s.cards) != 1 || db_flush(s.log) != 1) {
        batch_failed = true;
        break;
      }
    }
  }
  bool closed = !batch_failed;
  if (!o.dry_run && (db_flush(s.cards) != 1 || db_flush(s.log) != 1)) closed = false;
  // Weights fitted to more reviews than the translation's log holds after
  // the import were not fitted to these reviews.
  if (weights.fitted) {
    long held = 0;
    for (int16_t r = db_first(s.log, s.log_by_time); r == 1; r = db_next(s.log, s.log_by_time)) held++;
    if (o.dry_run) held += reviews;
    if (weights.reviews > held) {
      skip_at(weights_line, "fitted weights to " + std::to_string(weights.reviews) +
                                " reviews, more than the " + std::to_string(held) + " the " + code +
                                " review log holds");
      weights = FittedWeights{};
    }
  }
  // Fitted weights on file take those of the file's place.
  if (weights.fitted && !o.dry_run) {
    std::string why;
    if (!fitted_save(code, weights, &why)) {
      std::fprintf(stderr, "vu_diz import: %s\n", why.c_str());
      ok = false;
    } else {
      std::printf("The fitted weights (%s) are used for %s practice.\n", fitted_name(weights).c_str(),
                  code.c_str());
    }
  }
  if (db_closeall() != 1) closed = false;
  std::printf("%s%d cards and %d reviews, %d lines skipped.\n", o.dry_run ? "Would add " : "Added ", cards,
              reviews, skipped);
  if (completed > 0)
    std::printf("%s %d card(s) on file already with the reviews they lacked.\n",
                o.dry_run ? "Would complete" : "Completed", completed);
  // A line skipped is a part not done (1), as for import of verses; tables
  // that cannot be written out are a failure to run (2).
  if (!closed) {
    std::fprintf(stderr,
                 "vu_diz import: the practice tables could not be saved: the cards and reviews added since "
                 "their last save are not kept (run the import again to go on)\n");
    return kExitCannotRun;
  }
  return ok && skipped == 0 ? kExitFine : kExitProblems;
}
