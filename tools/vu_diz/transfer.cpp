// vu_diz export and import: a translation's topics and verses as plain
// text, one verse a line, tab-separated (topic, number, reference, text),
// under a header line; a topic without verses has a line of its own.
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>

#include "editor/verse_text.h"
#include "recmgr/recmgr.h"
#include "tools/vu_diz/copy.h"
#include "tools/vu_diz/progress.h"
#include "tools/vu_diz/vu_diz.h"

namespace {

const char* const kHeader = "topic\tnumber\treference\ttext";

struct Tables {
  DbTable* topics = nullptr;
  DbIndex* topic_idx = nullptr;
  DbTable* verses = nullptr;
  DbIndex* verse_idx = nullptr;
};

bool open_pair(const std::string& code, Tables* t, std::string* error) {
  const char* topic = code == "NIV" ? "qv_topnv" : "qv_topic";
  const char* verse = code == "NIV" ? "qv_niv" : "qv_kjv";
  t->topics = db_open(topic);
  t->verses = db_open(verse);
  if (t->topics == nullptr || t->verses == nullptr) {
    *error = "the tables cannot be opened (record manager error " + std::to_string(db_errno) + ")";
    return false;
  }
  t->topic_idx = db_index(t->topics, topic);
  t->verse_idx = db_index(t->verses, verse);
  if (t->topic_idx == nullptr || t->verse_idx == nullptr) {
    *error = "the index files are damaged; run vu_diz rebuild";
    return false;
  }
  return true;
}

std::vector<std::string> split_tabs(const std::string& line) {
  std::vector<std::string> out;
  size_t start = 0;
  for (;;) {
    size_t tab = line.find('\t', start);
    out.push_back(line.substr(start, tab == std::string::npos ? std::string::npos : tab - start));
    if (tab == std::string::npos) return out;
    start = tab + 1;
  }
}

}  // namespace

int cmd_export(const std::vector<std::string>& args) {
  Options o = parse_options(args, {"output"});
  if (!o.error.empty()) {
    std::fprintf(stderr, "vu_diz export: %s\n", o.error.c_str());
    return 2;
  }
  std::string dir = o.rest.empty() ? "." : o.rest[0];
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  std::ostringstream out;
  {
    TableCopy copy(dir, tables_of(code), true);
    if (!copy.ok()) {
      std::fprintf(stderr, "vu_diz export: the %s tables cannot be read in %s\n", code.c_str(), dir.c_str());
      return 2;
    }
    ScopedDir in(copy.path());
    Tables t;
    std::string error;
    if (!open_pair(code, &t, &error)) {
      std::fprintf(stderr, "vu_diz export: %s\n", error.c_str());
      db_closeall();
      return 2;
    }
    out << kHeader << "\n";
    std::multimap<std::string, std::vector<std::string>> by_topic;
    for (auto& v : read_all_records(t.verses, t.verse_idx)) by_topic.emplace(v[1], v);
    for (auto& topic : read_all_records(t.topics, t.topic_idx)) {
      auto range = by_topic.equal_range(topic[0]);
      if (range.first == range.second) out << topic[0] << "\t\t\t\n";
      for (auto it = range.first; it != range.second; ++it)
        out << topic[0] << "\t" << it->second[0] << "\t" << it->second[2] << "\t" << it->second[3] << "\n";
    }
    db_closeall();
  }
  std::string file = flag(o, "output");
  if (file.empty()) {
    std::fputs(out.str().c_str(), stdout);
    return 0;
  }
  std::ofstream f(file, std::ios::trunc);
  f << out.str();
  if (!f) {
    std::fprintf(stderr, "vu_diz export: cannot write %s\n", file.c_str());
    return 2;
  }
  return 0;
}

int cmd_import(const std::vector<std::string>& args) {
  Options o = parse_options(args);
  if (!o.error.empty() || o.rest.empty()) {
    std::fprintf(stderr, "vu_diz import: %s\n", o.error.empty() ? "name the file to import" : o.error.c_str());
    return 2;
  }
  std::ifstream in(o.rest[0]);
  if (!in) {
    std::fprintf(stderr, "vu_diz import: cannot read %s\n", o.rest[0].c_str());
    return 2;
  }
  std::string dir = o.rest.size() > 1 ? o.rest[1] : ".";
  std::string code = o.translation.empty() ? "KJV" : o.translation;
  ScopedDir at(dir);
  Tables t;
  std::string error;
  if (!at.ok() || !open_pair(code, &t, &error)) {
    std::fprintf(stderr, "vu_diz import: %s\n", at.ok() ? error.c_str() : ("cannot enter " + dir).c_str());
    db_closeall();
    return 2;
  }
  // What is on file already.
  std::map<std::string, std::string> topics;  // folded name -> name
  int highest_topic = 0, highest_verse = 0;
  for (auto& r : read_all_records(t.topics, t.topic_idx)) {
    topics[fold_letters(r[0])] = r[0];
    highest_topic = std::max(highest_topic, std::atoi(r[1].c_str()));
  }
  std::set<std::string> numbers, verses;  // numbers in use; topic+reference+text on file
  std::map<std::string, int> per_topic;
  for (auto& r : read_all_records(t.verses, t.verse_idx)) {
    numbers.insert(r[0]);
    highest_verse = std::max(highest_verse, std::atoi(r[0].c_str()));
    verses.insert(r[1] + "\t" + r[2] + "\t" + r[3]);
    ++per_topic[r[1]];
  }
  int line_no = 0, added_topics = 0, added_verses = 0, skipped = 0;
  std::string line;
  auto skip = [&](const std::string& why) {
    std::printf("line %d: %s; skipped\n", line_no, why.c_str());
    ++skipped;
  };
  Progress progress("import", "lines");
  while (std::getline(in, line)) {
    ++line_no;
    progress.tick();
    if (!line.empty() && line.back() == '\r') line.pop_back();
    if (line_no == 1 && line == kHeader) continue;
    if (line.empty()) continue;
    std::vector<std::string> f = split_tabs(line);
    if (f.size() != 4) {
      skip("not four tab-separated fields");
      continue;
    }
    const std::string &topic = f[0], &number = f[1], &ref = f[2], &text = f[3];
    if (topic.empty() || utf8_length(topic) > 16 || !text_printable(topic) || topic[0] == ' ') {
      skip("the topic name must be 1 to 16 printable characters");
      continue;
    }
    auto known = topics.find(fold_letters(topic));
    if (known != topics.end() && known->second != topic) {
      skip("topic \"" + topic + "\" differs from \"" + known->second + "\" only in letter case");
      continue;
    }
    bool verse = !(number.empty() && ref.empty() && text.empty());
    if (verse) {
      std::vector<std::string> lines = verse_split(text);
      if (ref.empty() || utf8_columns(ref) > 25 || !text_printable(ref)) {
        skip("the reference must be printable and fit the form's 25 columns");
        continue;
      }
      if (utf8_length(text) > 368 || !text_printable(text) || lines.size() > 9 || verse_join(lines) != text) {
        skip("the text does not fit the verse form");
        continue;
      }
      if (!number.empty() && !one_to_three_digits(number)) {
        skip("the number must be 1 to 3 digits");
        continue;
      }
      if (verses.count(topic + "\t" + ref + "\t" + text) != 0) {
        skip("this verse is on file already");
        continue;
      }
      if (per_topic[topic] >= 7) {
        skip("topic \"" + topic + "\" has seven verses already");
        continue;
      }
    }
    if (known == topics.end()) {
      if (highest_topic >= 999) {
        skip("no topic numbers are left");
        continue;
      }
      std::string n = std::to_string(++highest_topic);
      const char* rec[] = {topic.c_str(), n.c_str(), ""};
      if (!o.dry_run && db_add(t.topics, nullptr, rec) != 1) {
        skip("the topic could not be added (record manager error " + std::to_string(db_errno) + ")");
        continue;
      }
      topics[fold_letters(topic)] = topic;
      ++added_topics;
    }
    if (!verse) continue;
    // The number of the file when it is free, else the next after the highest.
    std::string n = number;
    if (n.empty() || numbers.count(n) != 0) {
      if (highest_verse >= 999) {
        skip("no verse numbers are left");
        continue;
      }
      n = std::to_string(highest_verse + 1);
    }
    const char* rec[] = {n.c_str(), topic.c_str(), ref.c_str(), text.c_str()};
    if (!o.dry_run && db_add(t.verses, nullptr, rec) != 1) {
      skip("the verse could not be added (record manager error " + std::to_string(db_errno) + ")");
      continue;
    }
    numbers.insert(n);
    highest_verse = std::max(highest_verse, std::atoi(n.c_str()));
    verses.insert(topic + "\t" + ref + "\t" + text);
    ++per_topic[topic];
    ++added_verses;
  }
  int status = db_closeall() == 1 ? 0 : 1;
  std::printf("%s%d topics and %d verses, %d lines skipped.\n", o.dry_run ? "Would add " : "Added ", added_topics,
              added_verses, skipped);
  return status;
}
