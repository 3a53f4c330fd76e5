// SPDX-License-Identifier: MIT
// Rebuild planning; see rebuild_plan.h. Every length word, header and key
// is read and made through format.h.
#include "recmgr/rebuild_plan.h"

#include <algorithm>
#include <cstring>
#include <map>
#include <set>
#include <string_view>
#include <tuple>

#include "btree/format.h"
#include "common/ascii.h"
#include "common/bytes.h"
#include "common/escape.h"
#include "recmgr/check.h"
#include "recmgr/format.h"

namespace {

struct Block {
  int32_t offset;
  int32_t size;  // bytes after the length word
  bool free;
};

constexpr size_t kMaxKey = key_limit(kIndexPageSize);  // the library's limit on the record manager's pages

int16_t le16(const std::string& b, size_t at) {
  return get16(b.data() + at);
}

// Writes a block's length word into the data file's bytes.
void set_word(std::string* d, size_t at, int32_t word) {
  put16(reinterpret_cast<unsigned char*>(d->data() + at), static_cast<int16_t>(word));
}

std::string at(size_t offset) {
  return "offset " + std::to_string(offset) + ": ";
}

// The blocks of a data file as they should lie: a length word that fits the
// file and, for a record, exactly `fields` NUL-ended values then at most
// kMaxSlack bytes.
struct Scan {
  const std::string& d;
  size_t fields;

  // The end of the block at q when its length word fits the file, else 0.
  size_t fits(size_t q, bool* is_free) const {
    if (q > d.size()) return 0;
    const FmtBlock b = fmt_block_at(FmtFile::of(d), static_cast<int32_t>(q));
    if (b.damage != FmtDamage::kNone || b.size > kMaxBlock) return 0;
    *is_free = b.free;
    return q + kWordSize + static_cast<size_t>(b.size);
  }
  // The end of a plausible block at q, else 0.
  size_t plausible(size_t q, bool* is_free) const {
    size_t end = fits(q, is_free);
    if (end == 0 || *is_free) return end;
    const std::string_view body(d.data() + q + kWordSize, end - q - kWordSize);
    return fmt_record_plausible(body, static_cast<int32_t>(fields)) ? end : 0;
  }
  // Whether the file holds nothing but zero bytes from q < its end on: an
  // extension whose writes never reached the disk.
  bool zeros_from(size_t q) const {
    return q < d.size() && d.find_first_not_of('\0', q) == std::string::npos;
  }
  // Whether `need` plausible blocks follow one another from q, or (unless
  // `whole`) fewer that end exactly at the end of the file.
  bool chain(size_t q, int need, bool whole = false) const {
    for (int i = 0; i < need; ++i) {
      if (q == d.size()) return !whole;
      bool is_free;
      q = plausible(q, &is_free);
      if (q == 0) return false;
    }
    return true;
  }
};

// The record's values as the record manager splits them.
std::vector<std::string> split_values(const std::string& data, const Block& b, size_t fields) {
  const std::string_view body(data.data() + b.offset + kWordSize, static_cast<size_t>(b.size));
  std::vector<std::string> values;
  for (std::string_view v : fmt_record_values(body, static_cast<int32_t>(fields))) values.emplace_back(v);
  return values;
}

// The key of index d for a record, built by the record manager's key
// builder; *complete false when a key field is missing (the key then ends
// before it).
std::string key_of(const IndexDef& d, const std::vector<std::string>& fields,
                   const std::vector<std::string>& values, bool* complete) {
  std::vector<const std::string*> in_key;
  size_t need = 1;
  for (const std::string& k : d.key_fields) {
    size_t field = 0;
    while (field < fields.size() && !ascii_same_folded(fields[field].c_str(), k.c_str())) ++field;
    in_key.push_back(field < values.size() ? &values[field] : nullptr);
    need += in_key.back() != nullptr ? in_key.back()->size() + 1 : 0;
  }
  *complete = std::find(in_key.begin(), in_key.end(), nullptr) == in_key.end();
  auto value = [&](int32_t i) {
    const std::string* v = in_key[static_cast<size_t>(i)];
    return v != nullptr ? std::string_view(*v) : std::string_view();
  };
  std::string key(need, '\0');
  int32_t n = fmt_index_key(static_cast<unsigned char>(d.id), static_cast<int32_t>(in_key.size()), value,
                            reinterpret_cast<unsigned char*>(key.data()), static_cast<int32_t>(need));
  key.resize(static_cast<size_t>(n));
  return key;
}

// A key of the index with that id, as a message names it: FIELD "value", ...
std::string key_words(const std::string& key, const std::vector<IndexDef>& catalog) {
  const IndexDef* def = nullptr;
  for (const IndexDef& d : catalog)
    if (!key.empty() && d.id == static_cast<unsigned char>(key[0])) def = &d;
  std::string out;
  size_t p = 1;
  for (size_t n = 0; p < key.size(); ++n) {
    size_t e = key.find('\0', p);
    if (e == std::string::npos) e = key.size();
    if (!out.empty()) out += ", ";
    if (def != nullptr && n < def->key_fields.size()) out += def->key_fields[n] + " ";
    out += "\"" + escape_bytes(key.substr(p, e - p)) + "\"";
    p = e + 1;
  }
  return out;
}

// Writes free blocks over [from, to) (at least kMinBlockSpan bytes), none
// larger than a length word holds.
void make_free(std::string* data, size_t from, size_t to, std::vector<Block>* blocks) {
  size_t left = to - from;
  while (left >= static_cast<size_t>(kMinBlockSpan)) {
    size_t chunk = left > static_cast<size_t>(kMaxBlockSpan) ? static_cast<size_t>(kMaxBlockSpan) : left;
    if (left - chunk > 0 && left - chunk < static_cast<size_t>(kMinBlockSpan)) chunk -= kMinBlockSpan;
    set_word(data, from, -static_cast<int32_t>(chunk - kWordSize));
    blocks->push_back({static_cast<int32_t>(from), static_cast<int32_t>(chunk - kWordSize), true});
    from += chunk;
    left -= chunk;
  }
}

// One plan in the making: the data file's bytes, what the walk found in
// them, and the plan's report.
struct Planner {
  std::string& data;
  const std::vector<IndexDef>& catalog;
  const OldIndex* old;
  RebuildPlan& plan;
  const std::vector<std::string> fields;
  const size_t size_as_read;
  const Scan scan;
  std::vector<int32_t> record_hints, free_hints;  // where the old index says blocks began
  std::vector<Block> blocks;
  std::vector<std::pair<size_t, size_t>> lost_at;                          // damaged stretches given up
  std::vector<std::string> moved;                                          // records to put at the end
  std::vector<std::tuple<std::string, std::string, int32_t>> inside_free;  // old key, what is said, where
  std::set<int32_t> named_at;             // every address the old index names
  std::vector<int32_t> moved_from;        // where each of `moved` lay
  std::map<int32_t, int32_t> relocated;   // a record moved: old offset, new
  std::set<int32_t> renumbered;           // records given another number
  std::set<int32_t> set_aside_at_offset;  // the records of plan.set_aside
  std::set<int32_t> inside_free_at;       // the addresses of inside_free
  std::set<int32_t> settled_at;           // second copies freed (and said)

  Planner(std::string& d, const std::vector<IndexDef>& c, const OldIndex* o, RebuildPlan& p)
      : data(d),
        catalog(c),
        old(o),
        plan(p),
        fields(data_fields(d)),
        size_as_read(d.size()),
        scan{d, fields.size()} {
    if (old != nullptr) {
      for (const auto& k : old->keys) record_hints.push_back(k.second);
      free_hints = old->free_blocks;
      std::sort(record_hints.begin(), record_hints.end());
      std::sort(free_hints.begin(), free_hints.end());
    }
  }

  static bool in(const std::vector<int32_t>& v, size_t q) {
    return std::binary_search(v.begin(), v.end(), static_cast<int32_t>(q));
  }

  // Whether a free block was made over damaged bytes (and so named already).
  bool made_over_damage(const Block& b) const {
    bool made_here = false;
    for (const auto& [from, to] : lost_at)
      made_here = made_here || (static_cast<size_t>(b.offset) >= from && static_cast<size_t>(b.offset) < to);
    return made_here;
  }

  // A record whose fields end where its length word says is taken; a free
  // block only when a plausible block, the end of the file or a zero-filled
  // end follows it; a record that does not look like one only when a chain
  // of them does (a damaged length word must not swallow the records after
  // it).
  size_t block_taken(size_t pos, bool* is_free) const {
    bool next_free = false;
    size_t end = scan.fits(pos, is_free);
    bool take = end != 0 &&
                (*is_free ? end == data.size() || scan.zeros_from(end) || scan.plausible(end, &next_free) != 0
                          : scan.plausible(pos, is_free) != 0 || scan.chain(end, 3));
    return take ? end : 0;
  }

  // The first place after damage at pos from which a chain of plausible
  // blocks runs on, beginning with a record (or, at a place the old index
  // names, with what it names there, a shorter chain will do); the end of
  // the file when there is none. The search starts inside the last block
  // taken, whose own length word may be what was damaged; a place inside it
  // needs a whole chain, as a few bytes of a record's text followed by a
  // block cut short at the end of the file can pass for a block that ends
  // there, and the record that holds them is sound.
  size_t sound_after(size_t pos) const {
    size_t q = blocks.empty() ? pos + 1 : static_cast<size_t>(blocks.back().offset) + kMinBlockSpan;
    auto begins = [&](size_t here, bool want_free) {
      bool is_free_here = false;
      return scan.plausible(here, &is_free_here) != 0 && is_free_here == want_free;
    };
    auto sound_from = [&](size_t here) {
      const bool whole = here < pos;
      if (begins(here, false)) return scan.chain(here, in(record_hints, here) ? 2 : 4, whole);
      return in(free_hints, here) && begins(here, true) && scan.chain(here, 2, whole);
    };
    while (q < data.size() && (q == pos || !sound_from(q))) ++q;
    return q + 1 != pos && read_one_early(q) ? q + 1 : q;
  }

  // Whether the record found at q, which the old index does not name, is
  // the free block at q + 1 read a byte early: the byte before a free
  // block's word and its low byte make a length word, and its high byte
  // and the fields under it a record ending where the free block ends.
  bool read_one_early(size_t q) const {
    if (q + 1 >= data.size() || in(record_hints, q)) return false;
    bool record_free = true, next_free = false;
    const size_t end = scan.plausible(q, &record_free);
    return end != 0 && !record_free && scan.plausible(q + 1, &next_free) == end && next_free;
  }

  // The index a record is named by: the table's own (id 1), else the first.
  const IndexDef* main_index() const {
    const IndexDef* first = nullptr;
    for (const IndexDef& d : catalog) {
      if (d.id == 1) return &d;
      if (d.id > 0 && first == nullptr) first = &d;
    }
    return first;
  }

  // A record taken for the blocks that follow it (or the end of the file)
  // although its bytes are not the table's fields as written: damaged
  // bytes inside it (its text cut by zeros, a NUL written in). It is kept
  // as it is, and named.
  void name_misshapen(const Block& b) {
    std::string named;
    if (const IndexDef* d = main_index(); d != nullptr) {
      bool complete;
      named =
          " with " + key_words(key_of(*d, fields, split_values(data, b, fields.size()), &complete), catalog);
    }
    plan.lost.push_back(at(static_cast<size_t>(b.offset)) + "the record" + named +
                        " does not hold the table's fields as they are written (damaged bytes inside "
                        "it); it is kept as it is: check it");
    plan.lost_data = true;
  }

  // A record whose length word is damaged but whose bytes up to q, where a
  // sound block or the end of the file begins, are exactly the table's
  // fields, each NUL-ended, then at most kMaxSlack bytes: it is kept, its
  // length word written again. The damage may have reached its text too,
  // so it is named, and the rebuild does not call itself clean. Not where
  // the old index names a free block: those bytes are a deleted record's.
  bool keep_by_fields(size_t pos, size_t q) {
    if (q <= pos + kWordSize || q - pos - kWordSize > static_cast<size_t>(kMaxBlock) || in(free_hints, pos))
      return false;
    const std::string_view body(data.data() + pos + kWordSize, q - pos - kWordSize);
    if (!fmt_record_plausible(body, static_cast<int32_t>(fields.size()))) return false;
    const int word = le16(data, pos);
    set_word(&data, pos, static_cast<int32_t>(body.size()));
    blocks.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(body.size()), false});
    plan.data_changed = true;
    std::string named;
    if (const IndexDef* d = main_index(); d != nullptr) {
      bool complete;
      named =
          " with " +
          key_words(key_of(*d, fields, split_values(data, blocks.back(), fields.size()), &complete), catalog);
    }
    plan.lost.push_back(at(pos) + "the record" + named + " had a damaged length word (" +
                        std::to_string(word) +
                        "); its fields end where the next block begins, so it is kept with its length "
                        "word written again: check its text, which the damage may have reached");
    plan.lost_data = true;
    return true;
  }

  // Nothing sound after the damage at `damaged`: the rest of the file is
  // cut off or made free space.
  void give_up_tail(size_t damaged) {
    size_t left = data.size() - damaged;
    int l = damaged + kWordSize <= data.size() ? le16(data, damaged) : 0;
    lost_at.emplace_back(damaged, data.size());
    if (damaged + kWordSize > data.size()) {
      plan.notes.push_back(at(damaged) + "a stray byte at the end of the file was cut off");
      data.resize(damaged);
    } else if (left < static_cast<size_t>(kMinBlockSpan)) {
      plan.notes.push_back(at(damaged) + "a damaged length word (" + std::to_string(l) + "); the " +
                           std::to_string(left) + " bytes at the end of the file were cut off");
      data.resize(damaged);
    } else {
      plan.notes.push_back(at(damaged) + "a damaged length word (" + std::to_string(l) + "); " +
                           std::to_string(left) +
                           " bytes from here could not be used and are now free space");
      make_free(&data, damaged, data.size(), &blocks);
      size_t covered = blocks.empty()
                           ? damaged
                           : static_cast<size_t>(blocks.back().offset + kWordSize + blocks.back().size);
      data.resize(covered);
    }
    plan.data_changed = true;
  }

  // One or two bytes at `damaged`, too few for a block, before the sound
  // block at q: they join a neighbour. Returns where the walk goes on.
  size_t join_stray(size_t damaged, size_t q) {
    const size_t stretch = q - damaged;
    plan.notes.push_back(at(damaged) + std::to_string(stretch) +
                         " stray byte(s) between blocks joined a neighbour");
    Block* prev = blocks.empty() ? nullptr : &blocks.back();
    int slack = 0;
    if (prev != nullptr && !prev->free) {
      std::vector<std::string> v = split_values(data, *prev, fields.size());
      size_t used = 0;
      for (const std::string& x : v) used += x.size() + 1;
      slack = prev->size - static_cast<int>(used);
    }
    bool next_is_free = false;
    size_t next_end = scan.plausible(q, &next_is_free);
    if (prev != nullptr && (prev->free || slack + static_cast<int>(stretch) <= kMaxSlack) &&
        prev->size + static_cast<int>(stretch) <= kMaxBlock) {
      prev->size += static_cast<int>(stretch);
      set_word(&data, static_cast<size_t>(prev->offset), prev->free ? -prev->size : prev->size);
      return q;
    }
    if (next_is_free && next_end - damaged - kWordSize <= static_cast<size_t>(kMaxBlock)) {
      blocks.push_back(
          {static_cast<int32_t>(damaged), static_cast<int32_t>(next_end - damaged - kWordSize), true});
      set_word(&data, damaged, -blocks.back().size);
      return next_end;
    }
    // The record after them moves to the end of the file.
    moved.push_back(data.substr(q, next_end - q));
    moved_from.push_back(static_cast<int32_t>(q));
    plan.notes.push_back(at(q) + "the record here moves to the end of the file");
    make_free(&data, damaged, next_end, &blocks);
    return next_end;
  }

  // The blocks, from the header to the end. After damage the walk goes on
  // from the first sound place (sound_after); the stretch between becomes
  // free space.
  void walk_blocks() {
    size_t pos = static_cast<size_t>(le16(data, 0)) + kHeaderFixed;
    while (pos < data.size()) {
      bool is_free = false;
      size_t end = block_taken(pos, &is_free);
      if (end != 0) {
        blocks.push_back({static_cast<int32_t>(pos), static_cast<int32_t>(end - pos - kWordSize), is_free});
        bool plausible_free = false;
        if (!is_free && scan.plausible(pos, &plausible_free) == 0) name_misshapen(blocks.back());
        pos = end;
        continue;
      }
      if (scan.zeros_from(pos)) {  // nothing was written there: nothing to look for
        plan.notes.push_back(at(pos) + "the " + std::to_string(data.size() - pos) +
                             " zero bytes at the end of the file, never written, were cut off");
        lost_at.emplace_back(pos, data.size());
        data.resize(pos);
        plan.data_changed = true;
        break;
      }
      size_t q = sound_after(pos);
      size_t damaged = pos;
      if (q < pos) {  // the last block's length word was wrong: it is given up
        damaged = static_cast<size_t>(blocks.back().offset);
        blocks.pop_back();
      }
      if (damaged == pos && keep_by_fields(pos, q)) {
        pos = q;
        continue;
      }
      if (q == data.size()) {
        give_up_tail(damaged);
        break;
      }
      plan.data_changed = true;
      size_t stretch = q - damaged;
      if (stretch >= static_cast<size_t>(kMinBlockSpan)) {
        plan.notes.push_back(at(damaged) + "a damaged length word (" + std::to_string(le16(data, damaged)) +
                             "); the " + std::to_string(stretch) + " bytes up to offset " +
                             std::to_string(q) + " are now free space, and sound blocks go on from there");
        lost_at.emplace_back(damaged, q);
        plan.lost_data = true;
        make_free(&data, damaged, q, &blocks);
        pos = q;
        continue;
      }
      pos = join_stray(damaged, q);
    }
    for (size_t m = 0; m < moved.size(); ++m) {
      const std::string& r = moved[m];
      relocated[moved_from[m]] = static_cast<int32_t>(data.size());
      blocks.push_back(
          {static_cast<int32_t>(data.size()), static_cast<int32_t>(r.size() - kWordSize), false});
      data += r;
    }
  }

  // Every record the old index names inside bytes given up is named; a
  // stretch inside the file in which it names none is reported as such.
  void name_damaged_stretches() {
    for (const auto& [from, to] : lost_at) {
      std::vector<int32_t> named;
      if (old != nullptr) {
        for (const auto& [key, address] : old->keys) {
          if (address < 0 || static_cast<size_t>(address) < from || static_cast<size_t>(address) >= to)
            continue;
          if (std::find(named.begin(), named.end(), address) != named.end()) continue;
          named.push_back(address);
          plan.lost.push_back(at(static_cast<size_t>(address)) + "the record with " +
                              key_words(key, catalog) + " lay in damaged bytes and is lost");
          plan.lost_data = true;
        }
      }
      if (named.empty() && plan.lost_data)
        plan.lost.push_back(at(from) + std::to_string(to - from) +
                            " damaged bytes were given up; any record in them is lost" +
                            (old == nullptr || old->keys.empty() ? " (no old index names what they held)"
                                                                 : " (the old index names none)"));
    }
  }

  // A record the old index names inside a free block: the block's length
  // word is damaged (a free block's is any negative number) and swallowed
  // it, or the index is older than a delete. Either way it is not kept; what
  // is said of it waits for the entries (judge_inside_free).
  void find_inside_free() {
    if (old == nullptr) return;
    std::vector<std::pair<int32_t, const std::string*>> live;
    for (const auto& [key, address] : old->keys) live.emplace_back(address, &key);
    std::sort(live.begin(), live.end());
    for (const Block& b : blocks) {
      if (!b.free || made_over_damage(b)) continue;
      auto it = std::upper_bound(live.begin(), live.end(),
                                 std::make_pair(b.offset, static_cast<const std::string*>(nullptr)));
      int32_t last = -1;
      for (; it != live.end() && it->first < b.offset + kWordSize + b.size; ++it) {
        if (it->first == b.offset || it->first == last) continue;
        last = it->first;
        inside_free_at.insert(it->first);
        inside_free.push_back({*it->second,
                               at(static_cast<size_t>(it->first)) + "the record with " +
                                   key_words(*it->second, catalog) +
                                   " lies inside the free block at offset " + std::to_string(b.offset),
                               it->first});
      }
    }
  }

  // A record the old index names at or past the end of the data file as it
  // was read. After a clean close the file lost its end (cut at a block
  // boundary, so no damage shows): the record is lost, and that is said.
  // An index last written while a change was under way may name an add
  // whose keys went out before its record (a writer adds the record last,
  // and a flushed one is on the disk before its keys): never acknowledged,
  // so not kept and not lost. Such an add is one record, placed where the
  // file ends, with no free block after it, and past the length the open
  // mark gives as of the last flush (when it gives one): bytes before that
  // were synced and acknowledged. More past the end is an end cut off,
  // whatever the mark says.
  void name_lost_end() {
    if (old == nullptr) return;
    std::vector<std::pair<int32_t, const std::string*>> past;  // each place, with one key naming it
    std::set<int32_t> seen;
    for (const auto& [key, address] : old->keys) {
      if (address < 0 || static_cast<size_t>(address) < size_as_read) continue;
      if (seen.insert(address).second) past.emplace_back(address, &key);
    }
    bool free_past = false;
    for (int32_t f : old->free_blocks)
      free_past = free_past || (f >= 0 && static_cast<size_t>(f) >= size_as_read);
    const bool after_flush = old->mark_length <= 0 || past.empty() || past[0].first >= old->mark_length;
    const bool add_cut_off = old->mark == kMarkOpen && past.size() == 1 &&
                             static_cast<size_t>(past[0].first) == size_as_read && !free_past && after_flush;
    for (const auto& [address, key] : past) {
      const std::string said =
          at(static_cast<size_t>(address)) + "the record with " + key_words(*key, catalog);
      if (add_cut_off) {
        plan.notes.push_back(said + " was being added and never reached the data file (" +
                             std::to_string(size_as_read) + " bytes); it is not kept");
        continue;
      }
      plan.lost.push_back(said + " lay past the end of the data file (" + std::to_string(size_as_read) +
                          " bytes) and is lost");
      plan.lost_data = true;
    }
  }

  // Without an old index to say which records were live, a free block
  // holding what looks like a run of records up to its end holds records
  // deleted there (what every delete and merge of free blocks leaves), or a
  // damaged length word swallowed them: nothing tells the two apart, and a
  // damaged word that ends exactly on a block is rare, so it is said, and
  // not called a loss.
  void name_records_in_free() {
    if (old != nullptr && old->found) return;
    for (const Block& b : blocks) {
      if (!b.free || made_over_damage(b)) continue;
      const size_t end = static_cast<size_t>(b.offset) + kWordSize + static_cast<size_t>(b.size);
      for (size_t p = static_cast<size_t>(b.offset) + kMinBlockSpan; p + kMinBlockSpan <= end; ++p) {
        size_t q = p;
        int run = 0;
        for (bool is_free = false; q < end && run < 8; ++run) {
          size_t e = scan.plausible(q, &is_free);
          if (e == 0 || is_free || e > end) break;
          q = e;
        }
        if (q == end || run >= 8) {
          plan.notes.push_back(at(static_cast<size_t>(b.offset)) +
                               "the free block holds what look like records from offset " +
                               std::to_string(p) +
                               ", deleted ones (or, were its length word damaged, ones it swallowed: no old "
                               "index tells)");
          break;
        }
      }
    }
  }

  // Of two records under one key of the table's own index (an update cut
  // off between writing the new copy and freeing the old), the one the old
  // index names stays, else the later one; the other becomes free space.
  // The old index is read leaf by leaf, so a leaf left from before a change
  // may name a copy too: then the later one it names. Records that share
  // the values of `unique` (fields no two records share) under different
  // own keys are two records, not copies: see share_unique.
  void settle_copies(const std::string& own, const std::vector<std::string>& unique) {
    std::set<std::pair<std::string, int32_t>> named;
    if (old != nullptr)
      for (const auto& [key, address] : old->keys) {
        named.emplace(ascii_fold(key), address);
        named_at.insert(address);
      }
    const IndexDef* own_def = nullptr;
    for (const IndexDef& d : catalog)
      if (d.id > 0 && !own.empty() && ascii_same_folded(d.name.c_str(), own.c_str())) {
        own_def = &d;
        break;
      }
    if (own_def != nullptr) {
      std::map<std::string, std::vector<size_t>> by_key;
      for (size_t i = 0; i < blocks.size(); ++i) {
        if (blocks[i].free) continue;
        bool complete;
        std::string key = key_of(*own_def, fields, split_values(data, blocks[i], fields.size()), &complete);
        if (complete) by_key[ascii_fold(key)].push_back(i);
      }
      for (const auto& [key, group] : by_key) {
        if (group.size() < 2) continue;
        size_t keep = group.back();
        bool by_index = false;
        for (size_t i : group)
          if (named.count({key, blocks[i].offset}) != 0) {
            keep = i;
            by_index = true;
          }
        for (size_t i : group) {
          if (i == keep) continue;
          // A copy that differs from the one kept may be a change not yet
          // acknowledged, or the older version: kept apart either way.
          if (split_values(data, blocks[i], fields.size()) != split_values(data, blocks[keep], fields.size()))
            set_aside(blocks[i]);
          settled_at.insert(blocks[i].offset);
          blocks[i].free = true;
          set_word(&data, static_cast<size_t>(blocks[i].offset), -blocks[i].size);
          plan.data_changed = true;
          plan.notes.push_back(at(static_cast<size_t>(blocks[i].offset)) +
                               "a second copy of the record with " + key_words(key, catalog) +
                               "; the one at offset " + std::to_string(blocks[keep].offset) +
                               (by_index ? ", which the old index names," : ", the later one,") +
                               " is kept and this one is now free space");
        }
      }
    }
    if (unique.size() == 1) share_unique(own_def, unique[0], named);
  }

  // The highest value a renumbered record's number may take: the verse
  // rules keep numbers to three digits.
  static constexpr long kHighestNumber = 999;

  // Two records that share the value of the unique field `by` but not their
  // own key are two records: both are kept, the one the old index names
  // under its own key (else the first in the file) keeps the value, and
  // each other one is given a number no record holds (one above the
  // highest, else the lowest free), in place when it is as long, else
  // moved to the end of the file. Both are named. A value that is not a
  // number is left shared, and said.
  void share_unique(const IndexDef* own_def, const std::string& by,
                    const std::set<std::pair<std::string, int32_t>>& named) {
    size_t field = 0;
    while (field < fields.size() && !ascii_same_folded(fields[field].c_str(), by.c_str())) ++field;
    if (field == fields.size()) return;
    auto number = [](const std::string& v) {
      if (v.empty() || v.size() > 9 || v.find_first_not_of("0123456789") != std::string::npos) return -1L;
      return std::stol(v);
    };
    std::map<std::string, std::vector<size_t>> by_value;
    std::set<long> used;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].free) continue;
      const std::vector<std::string> values = split_values(data, blocks[i], fields.size());
      if (field >= values.size()) continue;
      by_value[values[field]].push_back(i);
      used.insert(number(values[field]));
    }
    auto own_key = [&](size_t i, bool* complete) {
      *complete = false;
      return own_def == nullptr
                 ? std::string()
                 : key_of(*own_def, fields, split_values(data, blocks[i], fields.size()), complete);
    };
    const IndexDef by_def{"", 1, {by}};
    for (const auto& [value, group] : by_value) {
      if (group.size() < 2) continue;
      // With an old index, a record it names nowhere under one of the
      // record's own keys at its address was written since its last flush:
      // when it names another of the group, or none of them, such records
      // are the copies a moving update left, and of unnamed ones only the
      // later stays. An address named under another record's key is a
      // block freed since the flush and taken again, not this record.
      const bool judged = old != nullptr && old->found;
      bool any_named = false;
      for (size_t i : group) any_named = any_named || named_as_itself(i, named);
      size_t keep = any_named || !judged ? group.front() : group.back();
      for (size_t i : group) {
        bool complete;
        const std::string key = own_key(i, &complete);
        if (complete && named.count({ascii_fold(key), blocks[i].offset}) != 0) {
          keep = i;
          break;
        }
      }
      if (judged && any_named && !named_as_itself(keep, named))
        for (size_t i : group)
          if (named_as_itself(i, named)) {
            keep = i;
            break;
          }
      bool kept_complete;
      const std::string kept_key = own_key(keep, &kept_complete);
      const std::string kept_said = "the record at offset " + std::to_string(blocks[keep].offset) + " (" +
                                    key_words(kept_key, catalog) + ")";
      for (size_t i : group) {
        if (i == keep) continue;
        bool complete;
        const std::string key = own_key(i, &complete);
        const std::string said = at(static_cast<size_t>(blocks[i].offset)) + "the record with " +
                                 key_words(key, catalog) + " shares " +
                                 key_words(std::string(1, '\1') + value, {by_def}) + " with " + kept_said;
        if (judged && !named_as_itself(i, named)) {
          // The copy an update that moved the record to another own key
          // left before its old copy was freed: never acknowledged.
          set_aside(blocks[i]);
          settled_at.insert(blocks[i].offset);
          blocks[i].free = true;
          set_word(&data, static_cast<size_t>(blocks[i].offset), -blocks[i].size);
          plan.data_changed = true;
          plan.notes.push_back(said +
                               "; the old index does not name this record here, so this is a second "
                               "copy an update left, and it is now free space");
          continue;
        }
        long next = used.empty() ? 1 : *used.rbegin() + 1;
        for (long n = 1; next > kHighestNumber && n <= kHighestNumber; ++n)
          if (used.count(n) == 0) next = n;
        if (number(value) < 0 || next > kHighestNumber) {
          plan.notes.push_back(said + "; no free number is left for it, and both stay");
          continue;
        }
        used.insert(next);
        renumber(i, field, std::to_string(next));
        plan.notes.push_back(said + "; both are kept, this one under " + by + " " + std::to_string(next));
      }
    }
  }

  // Whether the old index names the record of block i at its offset: under
  // one of the keys its own values make, or, at that address, under the
  // key of another record, unless (under an open mark) every key named
  // there is that of a record now elsewhere in the file: the block was
  // freed since the flush and taken again, the old name is not this
  // record's. A key named there that no record elsewhere holds may be this
  // record's own with a damaged field, so the address still counts then.
  bool named_as_itself(size_t i, const std::set<std::pair<std::string, int32_t>>& named) const {
    const int32_t offset = blocks[i].offset;
    const std::vector<std::string> values = split_values(data, blocks[i], fields.size());
    for (const IndexDef& d : catalog) {
      if (d.id <= 0 || d.id > kMaxIndexId) continue;
      bool complete;
      if (named.count({ascii_fold(key_of(d, fields, values, &complete)), offset}) != 0) return true;
    }
    if (named_at.count(offset) == 0) return false;
    if (old == nullptr || old->mark != kMarkOpen) return true;
    for (const auto& [key, address] : named) {
      if (address != offset) continue;
      bool elsewhere = false;
      for (size_t j = 0; j < blocks.size() && !elsewhere; ++j) {
        if (blocks[j].free || blocks[j].offset == offset) continue;
        const std::vector<std::string> other = split_values(data, blocks[j], fields.size());
        for (const IndexDef& d : catalog) {
          bool complete;
          if (d.id > 0 && d.id <= kMaxIndexId && ascii_fold(key_of(d, fields, other, &complete)) == key)
            elsewhere = true;
        }
      }
      if (!elsewhere) return true;
    }
    return false;
  }

  // Gives the record of block i the value v in field `field`: in place when
  // its fields take as many bytes as before, else as a new block at the end
  // of the file, its old block made free space.
  void renumber(size_t i, size_t field, const std::string& v) {
    renumbered.insert(blocks[i].offset);
    std::vector<std::string> values = split_values(data, blocks[i], fields.size());
    size_t before = 0;
    for (const std::string& x : values) before += x.size() + 1;
    values[field] = v;
    std::string body;
    for (const std::string& x : values) body += x + std::string(1, '\0');
    plan.data_changed = true;
    if (body.size() == before) {
      data.replace(static_cast<size_t>(blocks[i].offset) + kWordSize, body.size(), body);
      return;
    }
    blocks[i].free = true;
    set_word(&data, static_cast<size_t>(blocks[i].offset), -blocks[i].size);
    const size_t end = data.size();
    data.append(kWordSize, '\0');
    set_word(&data, end, static_cast<int32_t>(body.size()));
    data += body;
    blocks.push_back({static_cast<int32_t>(end), static_cast<int32_t>(body.size()), false});
  }

  // Every key the old index still names is held against the record found
  // at its address, once the data file is settled, when the old index was
  // last closed cleanly (or never marked): it then matched the data file
  // exactly. A key whose record is not there, nor anywhere (missing), or
  // is elsewhere where the old index names it nowhere (moved), is named and
  // the rebuild is not clean, as is a record where the old index names a
  // free block and no key (a deleted record come back): the data file or
  // the index holds stale or damaged bytes. Under an open mark the index
  // on the disk may be older than the data, page by page (changes since
  // the last flush, never acknowledged), so it is not held against it here;
  // what it names in damaged bytes, past the end or inside a free block is
  // named all the same. Records already named so, second copies freed and
  // those renumbered here are not named again.
  void check_old_keys() {
    if (old == nullptr || !old->found || old->mark == kMarkOpen) return;
    std::set<std::pair<std::string, int32_t>> named;
    for (const auto& [raw, address] : old->keys) named.emplace(ascii_fold(raw), address);
    std::map<int32_t, size_t> record_at;                // offset -> block
    std::map<std::string, std::vector<int32_t>> where;  // folded key -> offsets
    std::map<int32_t, std::set<std::string>> keys_at;
    for (size_t i = 0; i < blocks.size(); ++i) {
      if (blocks[i].free) continue;
      record_at[blocks[i].offset] = i;
      const std::vector<std::string> values = split_values(data, blocks[i], fields.size());
      for (const IndexDef& d : catalog) {
        if (d.id <= 0 || d.id > kMaxIndexId) continue;
        bool complete;
        const std::string key = ascii_fold(key_of(d, fields, values, &complete));
        where[key].push_back(blocks[i].offset);
        keys_at[blocks[i].offset].insert(key);
      }
    }
    std::set<int32_t> known_ids;
    for (const IndexDef& d : catalog) known_ids.insert(d.id);
    auto said_before = [&](int32_t a) {
      if (a < 0 || static_cast<size_t>(a) >= size_as_read || renumbered.count(a) != 0) return true;
      for (const auto& [from, to] : lost_at)
        if (static_cast<size_t>(a) >= from && static_cast<size_t>(a) < to) return true;
      return inside_free_at.count(a) != 0;
    };
    std::set<int32_t> free_at;
    for (const Block& b : blocks)
      if (b.free) free_at.insert(b.offset);
    auto free_start = [&](int32_t a) { return free_at.count(a) != 0; };
    // The keys of each second copy freed above, which the notes named.
    std::set<std::pair<std::string, int32_t>> settled;
    for (const Block& b : blocks) {
      if (!b.free || settled_at.count(b.offset) == 0) continue;
      const std::vector<std::string> values = split_values(data, b, fields.size());
      for (const IndexDef& d : catalog) {
        bool complete;
        if (d.id > 0 && d.id <= kMaxIndexId)
          settled.emplace(ascii_fold(key_of(d, fields, values, &complete)), b.offset);
      }
    }
    std::set<int32_t> named_here, suspect;  // suspect: 4 KiB stretches that do not match
    std::set<std::string> keys_named;
    for (const auto& [raw, address] : old->keys) {
      if (raw.empty() || known_ids.count(static_cast<unsigned char>(raw[0])) == 0) continue;
      const std::string key = ascii_fold(raw);
      keys_named.insert(key);
      const auto r = relocated.find(address);
      const int32_t now = r != relocated.end() ? r->second : address;
      if (keys_at.count(now) != 0 && keys_at[now].count(key) != 0) continue;
      if (said_before(address) || named_here.count(address) != 0 || settled.count({key, address}) != 0)
        continue;
      const auto found = where.find(key);
      const std::string said = at(static_cast<size_t>(address)) + "the old index names the record with " +
                               key_words(raw, catalog) + " here";
      if (found != where.end()) {
        bool explained = false;  // a second place it names (a copy settled above, a leaf left from before)
        for (int32_t b : found->second) explained = explained || named.count({key, b}) != 0;
        if (explained) continue;
        named_here.insert(address);
        suspect.insert(address / kStaleSpan);
        for (int32_t b : found->second) suspect.insert(b / kStaleSpan);
        plan.lost.push_back(said + ", but it lies at offset " + std::to_string(found->second.front()) +
                            ", where nothing the old index says puts it; it is kept there, and the stale "
                            "bytes may have cost a later version of it");
        plan.lost_data = true;
        continue;
      }
      named_here.insert(address);
      suspect.insert(address / kStaleSpan);
      std::string there = free_start(now) ? "a free block" : "no block";
      if (record_at.count(now) != 0) {
        bool complete;
        const IndexDef* def = main_index();
        there = "the record with " +
                key_words(def != nullptr
                              ? key_of(*def, fields,
                                       split_values(data, blocks[record_at[now]], fields.size()), &complete)
                              : "",
                          catalog);
      }
      plan.lost.push_back(said + ", and it is nowhere in the data file (" + there + " is here); it is lost");
      plan.lost_data = true;
      if (free_start(now)) set_aside_freed(now, raw);
    }
    for (const auto& [offset, i] : record_at) {
      if (!in(free_hints, static_cast<size_t>(offset)) || named_at.count(offset) != 0) continue;
      bool any = false;
      for (const std::string& k : keys_at[offset]) any = any || keys_named.count(k) != 0;
      if (any) continue;
      bool complete;
      const IndexDef* def = main_index();
      const std::string key =
          def != nullptr ? key_of(*def, fields, split_values(data, blocks[i], fields.size()), &complete) : "";
      plan.lost.push_back(at(static_cast<size_t>(offset)) + "the record with " + key_words(key, catalog) +
                          " lies where the old index names a free block and no key: a record deleted "
                          "before, come back with stale bytes; it is kept");
      plan.lost_data = true;
      named_here.insert(offset);
      suspect.insert(offset / kStaleSpan);
    }
    // A free block the old index names where the data file has none.
    for (int32_t f : old->free_blocks)
      if (f >= 0 && static_cast<size_t>(f) < size_as_read && !free_start(f)) suspect.insert(f / kStaleSpan);
    name_stale_neighbours(suspect, named_here);
  }

  // The unit a disk loses or puts back a write in: the page of the system's
  // file cache.
  static constexpr int32_t kStaleSpan = 4096;

  // Where the data file does not match the old index, a stretch of it may
  // be a write the disk lost (older bytes put back): every other record
  // lying in a 4 KiB stretch with such a place may then be an older version
  // of itself, which no key shows. Each is named, and kept.
  void name_stale_neighbours(const std::set<int32_t>& suspect, const std::set<int32_t>& named_here) {
    if (suspect.empty()) return;
    const IndexDef* def = main_index();
    for (const Block& b : blocks) {
      if (b.free || named_here.count(b.offset) != 0 || inside_free_at.count(b.offset) != 0) continue;
      const int32_t first = b.offset / kStaleSpan, last = (b.offset + kWordSize + b.size - 1) / kStaleSpan;
      bool near = false;
      for (int32_t page = first; page <= last && !near; ++page) near = suspect.count(page) != 0;
      if (!near) continue;
      bool complete;
      const std::string key =
          def != nullptr ? key_of(*def, fields, split_values(data, b, fields.size()), &complete) : "";
      plan.lost.push_back(at(static_cast<size_t>(b.offset)) + "the record with " + key_words(key, catalog) +
                          " lies in a 4 KiB stretch of the data file that does not match the old index: it "
                          "may be an older version of itself; it is kept, check it");
      plan.lost_data = true;
    }
  }

  // Neighbouring free blocks merged while they fit one length word; each
  // merged block said once, with the number of blocks it took in.
  std::vector<Block> merge_free() {
    std::vector<Block> merged;
    int run = 0;  // free blocks merged into merged.back()
    auto say = [&]() {
      if (run > 0)
        plan.notes.push_back(at(static_cast<size_t>(merged.back().offset)) + "merged with the " +
                             (run == 1 ? std::string("free block") : std::to_string(run) + " free blocks") +
                             " after it");
      run = 0;
    };
    for (const Block& b : blocks) {
      if (b.free && !merged.empty() && merged.back().free &&
          merged.back().size + b.size + kWordSize <= kMaxBlock) {
        merged.back().size += b.size + kWordSize;
        set_word(&data, static_cast<size_t>(merged.back().offset), -merged.back().size);
        ++run;
        plan.data_changed = true;
        continue;
      }
      say();
      merged.push_back(b);
    }
    say();
    return merged;
  }

  // The catalog as the record manager read it, even two entries that
  // compare equal (names differing only in case); only an entry that the
  // record manager could not tell from an earlier one is left out.
  void add_catalog_entries() {
    for (const IndexDef& d : catalog) {
      std::string key = db_catalog_key(d);
      bool twin = false;
      for (size_t i = 0; i < plan.entries.size() && !twin; ++i) {
        const std::string& k = plan.entries[i].key;
        twin = plan.entries[i].address == d.id &&
               db_entry_compare(
                   reinterpret_cast<const unsigned char*>(k.data()), static_cast<int16_t>(k.size()),
                   reinterpret_cast<const unsigned char*>(key.data()), static_cast<int16_t>(key.size())) == 0;
      }
      if (twin) {
        plan.notes.push_back("the catalog names index " + d.name + " twice; it is kept once");
        continue;
      }
      plan.entries.push_back({key, d.id, 1});
    }
  }

  // Each free block's two entries and each record's key in every index.
  void add_block_entries(const std::vector<Block>& merged) {
    for (const Block& b : merged) {
      if (b.free) {
        unsigned char sk[kSizeKeyLength], ak[kAddrKeyLength];
        size_key(static_cast<int16_t>(b.size), sk);
        addr_key(b.offset, ak);
        plan.entries.push_back({std::string(reinterpret_cast<const char*>(sk), sizeof sk), b.offset, 1});
        plan.entries.push_back({std::string(reinterpret_cast<const char*>(ak), sizeof ak), b.size, 0});
        ++plan.free_blocks;
        continue;
      }
      ++plan.records;
      const std::vector<std::string> values = split_values(data, b, fields.size());
      for (const IndexDef& d : catalog) {
        if (d.id <= 0 || d.id > kMaxIndexId) continue;
        bool complete;
        const std::string key = key_of(d, fields, values, &complete);
        if (key.size() > kMaxKey) {
          plan.notes.push_back(at(static_cast<size_t>(b.offset)) + "the key of index " + d.name +
                               " is too long; the record is left out of it");
          ++plan.keys_left_out;
          continue;
        }
        plan.entries.push_back({key, b.offset, 1});
        ++plan.keys;
      }
    }
  }

  // A record taken out of the table, kept apart when its fields are whole.
  void set_aside(const Block& b) {
    const std::string_view body(data.data() + b.offset + kWordSize, static_cast<size_t>(b.size));
    if (static_cast<size_t>(std::count(body.begin(), body.end(), '\0')) < fields.size()) return;
    if (!set_aside_at_offset.insert(b.offset).second) return;
    plan.set_aside.emplace_back(b.offset, split_values(data, b, fields.size()));
  }
  // The record the old index names under `raw` at `offset`, where damage
  // to its length word made a free block of it: kept apart when its
  // fields there still give that key.
  void set_aside_freed(int32_t offset, const std::string& raw) {
    if (offset < 0 || static_cast<size_t>(offset) + kWordSize > data.size()) return;
    const int16_t word = le16(data, static_cast<size_t>(offset));
    if (word >= 0 || static_cast<size_t>(offset) + kWordSize + static_cast<size_t>(-word) > data.size())
      return;
    const Block b{offset, static_cast<int32_t>(-word), false};
    for (const IndexDef& d : catalog) {
      if (d.id != static_cast<unsigned char>(raw[0])) continue;
      bool complete;
      if (ascii_fold(key_of(d, fields, split_values(data, b, fields.size()), &complete)) == ascii_fold(raw) &&
          complete)
        set_aside(b);
      return;
    }
  }
  // The same for a record inside a free block: its own length word must
  // still hold its fields.
  void set_aside_at(int32_t offset) {
    if (offset <= 0 || static_cast<size_t>(offset) + kWordSize > data.size()) return;
    const int16_t word = le16(data, static_cast<size_t>(offset));
    if (word <= 0 || static_cast<size_t>(offset) + kWordSize + static_cast<size_t>(word) > data.size())
      return;
    set_aside(Block{offset, word, false});
  }

  // An old copy the old index still names inside a free block is no loss
  // when a record kept under the same key replaced it (a moving update
  // whose release of the old copy reached the disk before its index did).
  void judge_inside_free() {
    std::set<std::string> kept_keys;
    for (const RebuildEntry& e : plan.entries)
      if (e.duplicates == 1 && !e.key.empty() && static_cast<unsigned char>(e.key[0]) <= kMaxIndexId)
        kept_keys.insert(ascii_fold(e.key));
    for (const auto& [key, said, address] : inside_free) {
      if (kept_keys.count(ascii_fold(key)) != 0) {
        plan.notes.push_back(said + ", an older copy of the record kept under the same key; it is not kept");
      } else {
        plan.lost.push_back(
            said + " (its length word is damaged, or the old index is older than a delete); it is not kept");
        plan.lost_data = true;
        set_aside_at(address);
      }
    }
  }
};

}  // namespace

std::string db_catalog_key(const IndexDef& index) {
  return fmt_catalog_key(index.name, index.key_fields);
}

std::string db_header_image(const std::vector<std::string>& fields) {
  return fmt_header_image(fields);
}

std::vector<std::string> data_fields(const std::string& data) {
  std::vector<std::string> fields;
  if (data.size() < static_cast<size_t>(kHeaderFixed)) return fields;
  const FmtHeader h = fmt_header_decode(reinterpret_cast<const unsigned char*>(data.data()));
  if (h.field_count < 1 ||
      !fmt_header_fits(h, static_cast<int32_t>(std::min<size_t>(data.size(), INT32_MAX))))
    return fields;
  // Names past the end of the block are empty, as the record manager reads them.
  const std::string_view block(data.data() + kHeaderFixed, static_cast<size_t>(h.name_size));
  for (std::string_view name : fmt_header_names(block, h.field_count)) fields.emplace_back(name);
  return fields;
}

OldIndex read_old_index(const std::string& b) {
  OldIndex out;
  if (b.size() < static_cast<size_t>(kHeaderBytes)) return out;
  const auto* bytes = reinterpret_cast<const unsigned char*>(b.data());
  const auto page = static_cast<size_t>(salvage_page_size(bytes));
  if (b.size() >= static_cast<size_t>(kMarkOffset) + kMarkBytes) {
    int32_t length = 0;
    out.mark = fmt_mark_state(bytes + kMarkOffset, &length);
    if (out.mark != 0) out.mark_length = length;
  }
  auto entry = [&](const unsigned char* bytes_of_key, int length, int32_t address) {
    std::string key(reinterpret_cast<const char*>(bytes_of_key), static_cast<size_t>(length));
    auto kind = static_cast<unsigned char>(key[0]);
    if (kind == CATALOG_PREFIX) {  // a catalog entry: name, then key fields, each ended by a NUL
      IndexDef d{"", address, {}};
      size_t p = 1;
      bool whole = key.back() == '\0';
      for (bool first = true; whole && p < key.size(); first = false) {
        size_t e = key.find('\0', p);
        (first ? d.name : d.key_fields.emplace_back()) = key.substr(p, e - p);
        p = e + 1;
      }
      bool twin = false;
      for (const IndexDef& c : out.catalog)
        twin = twin || (c.id == d.id && ascii_same_folded(c.name.c_str(), d.name.c_str()));
      if (whole && !d.name.empty() && !twin) out.catalog.push_back(d);
    } else if (kind <= kMaxIndexId) {
      out.keys.emplace_back(std::move(key), address);
    } else if (kind == FREE_ADDR_PREFIX && key.size() == kAddrKeyLength) {
      int32_t offset, size;
      fmt_free_entry(bytes_of_key, kAddrKeyLength, address, &offset, &size);
      out.free_blocks.push_back(offset);
    } else if (kind == FREE_SIZE_PREFIX) {
      out.free_blocks.push_back(address);
    }
  };
  for (size_t at = page; at + page <= b.size(); at += page)
    if (leaf_scan(bytes + at, static_cast<int>(page), entry) >= 0) out.found = true;
  return out;
}

std::string restore_header(std::string* data, const std::vector<std::vector<std::string>>& forms) {
  std::string& d = *data;
  const std::vector<std::string> now = data_fields(d);
  // A sound header names the fields of a form, or the first ones of it (a
  // table of an older form, which its readers upgrade).
  for (const std::vector<std::string>& form : forms) {
    bool same = !now.empty() && now.size() <= form.size();
    for (size_t i = 0; same && i < now.size(); ++i) same = ascii_same_folded(now[i].c_str(), form[i].c_str());
    if (same) return "";
  }
  const std::vector<std::string>* chosen = nullptr;
  // The names standing, else records following, else (the blocks after it
  // damaged too) the table's first form: the walk then finds the records
  // after the damage.
  for (int pass = 0; pass < 3 && chosen == nullptr; ++pass)
    for (const std::vector<std::string>& form : forms) {
      const std::string image = fmt_header_image(form);
      if (form.empty() || d.size() < image.size()) continue;
      const bool names_stand = d.compare(kHeaderFixed, image.size() - kHeaderFixed, image, kHeaderFixed,
                                         image.size() - kHeaderFixed) == 0;
      const Scan scan{d, form.size()};
      if (pass == 2 || (pass == 0 ? names_stand : scan.chain(image.size(), 3))) {
        chosen = &form;
        break;
      }
    }
  if (chosen == nullptr) {
    // Shorter than the header of every form the table may have: the file
    // was cut inside its header, and no record is left in it. The header
    // of the table's first form is written, and the records the old index
    // names are found missing by the rebuild.
    size_t shortest = SIZE_MAX;
    for (const std::vector<std::string>& form : forms)
      if (!form.empty()) shortest = std::min(shortest, fmt_header_image(form).size());
    if (forms.empty() || forms.front().empty() || d.size() >= shortest) return "";
    const size_t had = d.size();
    d = fmt_header_image(forms.front());
    return "the data file was cut short inside its header (" + std::to_string(had) + " byte" +
           (had == 1 ? "" : "s") + " left); its header is written again with the table's " +
           std::to_string(forms.front().size()) + " fields, and every record it held is gone from it";
  }
  const FmtHeader h = d.size() >= static_cast<size_t>(kHeaderFixed)
                          ? fmt_header_decode(reinterpret_cast<const unsigned char*>(d.data()))
                          : FmtHeader{};
  const std::string image = fmt_header_image(*chosen);
  d.replace(0, image.size(), image);
  return "the data file's header was damaged (N " + std::to_string(h.name_size) + ", F " +
         std::to_string(h.field_count) + "); it is written again with the table's " +
         std::to_string(chosen->size()) + " fields";
}

bool catalog_fits(const std::vector<IndexDef>& catalog, const std::vector<std::string>& fields,
                  const std::string& own) {
  if (catalog.empty()) return false;
  bool has_own = false;
  std::vector<int> ids;
  for (const IndexDef& d : catalog) {
    if (d.id < 0 || d.id > 127) return false;
    for (int id : ids)
      if (id == d.id && d.id != 0) return false;
    ids.push_back(d.id);
    if (d.id > 0 && d.key_fields.empty()) return false;
    for (const std::string& k : d.key_fields) {
      bool known = false;
      for (const std::string& f : fields) known = known || ascii_same_folded(f.c_str(), k.c_str());
      if (!known) return false;
    }
    has_own = has_own || (d.id > 0 && ascii_same_folded(d.name.c_str(), own.c_str()));
  }
  return has_own;
}

RebuildPlan plan_rebuild(std::string* data_in, const std::vector<IndexDef>& catalog, const OldIndex* old,
                         const std::string& own, const std::vector<std::string>& unique) {
  RebuildPlan plan;
  std::string& data = *data_in;
  if (data.size() < static_cast<size_t>(kHeaderFixed)) {
    plan.error = "no data file header";
    return plan;
  }
  if (data.size() > 0x7fff0000) {
    plan.error = "too large";
    return plan;
  }
  const FmtHeader h = fmt_header_decode(reinterpret_cast<const unsigned char*>(data.data()));
  if (h.field_count < 1 || !fmt_header_fits(h, static_cast<int32_t>(data.size()))) {
    plan.error = "the header cannot be right (N " + std::to_string(h.name_size) + ", F " +
                 std::to_string(h.field_count) + ")";
    return plan;
  }
  // First the data file as it must be, and what was lost in it; then the
  // entries of its new index.
  Planner p(data, catalog, old, plan);
  p.walk_blocks();
  p.name_damaged_stretches();
  p.find_inside_free();
  p.name_lost_end();
  p.name_records_in_free();
  p.settle_copies(own, unique);
  p.check_old_keys();
  const std::vector<Block> merged = p.merge_free();
  p.add_catalog_entries();
  p.add_block_entries(merged);
  p.judge_inside_free();
  return plan;
}
