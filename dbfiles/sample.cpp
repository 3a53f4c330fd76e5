// SPDX-License-Identifier: MIT
#include "dbfiles/sample.h"

#include <cerrno>
#include <cstring>
#include <map>
#include <sstream>
#include <vector>

#include "dbfiles/database_dir.h"
#include "dbfiles/practice_tables.h"
#include "dbfiles/schema.h"
#include "recmgr/recmgr.h"

namespace {

struct SampleVerse {
  std::string topic, reference, text;
};

std::vector<SampleVerse> parse() {
  std::vector<SampleVerse> out;
  std::istringstream in(sample_verses_text());
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || line[0] == '#') continue;
    // For "a TAB b TAB c", a is 1 and b is 3, giving the pieces at 0, 2 and 4; further tabs stay
    // in the text. Without a first tab, b is npos too, and the line is skipped.
    size_t a = line.find('\t'), b = a == std::string::npos ? a : line.find('\t', a + 1);
    if (b == std::string::npos) continue;
    out.push_back({line.substr(0, a), line.substr(a + 1, b - a - 1), line.substr(b + 1)});
  }
  return out;
}

}  // namespace

bool make_sample_database(const std::string& dir, std::string* error) {
  for (const TableDef& t : verse_tables())
    if (!create_table(dir, t, error)) return false;
  if (!create_practice_tables(dir, "KJV", error) || !create_practice_tables(dir, "NIV", error)) return false;
  // Entered only now: the calls above take dir as a path, which, if relative, would no longer lead
  // there, while db_open gets bare table names.
  ScopedDir in(dir);
  if (!in.ok()) {
    *error = dir + ": " + std::strerror(errno);
    return false;
  }
  bool ok = true;
  DbTable* topics = db_open(kKjv.topic_table);
  DbTable* verses = db_open(kKjv.verse_table);
  if (topics == nullptr || verses == nullptr) {
    *error = "cannot open the new tables (record manager error " + std::to_string(db_errno) + ")";
    ok = false;
  }
  std::map<std::string, int> topic_numbers;
  int verse_no = 0;
  // When a table did not open, the loop runs over an empty list, so that control still reaches
  // db_closeall.
  for (const SampleVerse& v : ok ? parse() : std::vector<SampleVerse>{}) {
    if (topic_numbers.count(v.topic) == 0) {
      // Topics are numbered from 1 in order of first appearance: with two already in the map, the
      // next new one gets 3.
      int n = static_cast<int>(topic_numbers.size()) + 1;
      topic_numbers[v.topic] = n;
      std::string number = std::to_string(n);
      const TopicValues f = topic_record(v.topic.c_str(), number.c_str());
      if (db_add(topics, nullptr, f.data()) != 1) ok = false;
    }
    std::string number = std::to_string(++verse_no);
    const VerseValues f = verse_record(number.c_str(), v.topic.c_str(), v.reference.c_str(), v.text.c_str());
    if (db_add(verses, nullptr, f.data()) != 1) ok = false;
  }
  if (!ok && error->empty())
    *error = "a sample record could not be added (record manager error " + std::to_string(db_errno) + ")";
  // Tables are closed after a failure too, but a failed close is reported only when nothing went
  // wrong before, so the first message stays.
  if (db_closeall() != 1 && ok) {
    *error = "the tables could not be closed";
    ok = false;
  }
  return ok;
}
