// SPDX-License-Identifier: MIT
// vu_diz rebuild's plan for a verse table and the writing of its entries;
// see rebuild_plan.h.
#include "dbfiles/table_plan.h"

#include <algorithm>

#include "btree/btree.h"
#include "common/ascii.h"
#include "dbfiles/progress.h"
#include "platform/file.h"
#include "recmgr/check.h"

namespace {

// The field lists a known table may have on disk, its present form first.
std::vector<std::vector<std::string>> forms_of(const TableDef& known) {
  std::vector<std::vector<std::string>> forms;
  for (size_t count = known.fields.size(); count > 0; --count)
    if (field_count_known(known, count))
      forms.emplace_back(known.fields.begin(), known.fields.begin() + static_cast<long>(count));
  return forms;
}

// Whether `fields` are `form`'s (exactly, or with `first`, its first ones),
// names compared ignoring case.
bool names_form(const std::vector<std::string>& fields, const std::vector<std::string>& form, bool first) {
  if (fields.empty() || fields.size() > form.size() || (!first && fields.size() != form.size())) return false;
  for (size_t i = 0; i < fields.size(); ++i)
    if (!ascii_same_folded(fields[i].c_str(), form[i].c_str())) return false;
  return true;
}

}  // namespace

std::vector<std::string> tables_named_by_header(const TableDef& t, const std::vector<std::string>& fields) {
  std::vector<std::string> others;
  const TableDef* own = find_table(t.name);
  for (const std::vector<std::string>& form : forms_of(own != nullptr ? *own : t))
    if (names_form(fields, form, true)) return others;
  std::vector<const TableDef*> known;
  for (const TableDef& k : verse_tables()) known.push_back(&k);
  for (const TableDef& k : practice_tables()) known.push_back(&k);
  for (const TableDef* k : known) {
    if (k->name == t.name) continue;
    bool named = false;
    for (const std::vector<std::string>& form : forms_of(*k))
      named = named || names_form(fields, form, false);
    if (named) others.push_back(k->name);
  }
  return others;
}

std::vector<std::string> data_file_fields(const std::string& path) {
  int fd = pf_open_readonly(path.c_str());
  if (fd < 0) return {};
  const int64_t size = pf_size(fd);
  std::string head(static_cast<size_t>(std::clamp<int64_t>(size, 0, 40000)), '\0');
  const bool ok = !head.empty() && pf_read_at(fd, 0, head.data(), static_cast<int32_t>(head.size())) ==
                                       static_cast<int32_t>(head.size());
  pf_close(fd);
  return ok ? data_fields(head) : std::vector<std::string>{};
}

RebuildPlan plan_table_rebuild(const TableDef& t, std::string* data, const OldIndex& old,
                               std::vector<IndexDef>* catalog, bool* standard) {
  // A data file that holds another known table's records is no damaged
  // header: it is not written over.
  if (!tables_named_by_header(t, data_fields(*data)).empty()) {
    catalog->clear();
    *standard = false;
    RebuildPlan plan;
    plan.error = "the data file holds another table's records";
    return plan;
  }
  // A damaged header of a table the programs know is made again from its
  // schema, so that the records behind it are found.
  std::string header_note;
  if (const TableDef* known = find_table(t.name); known != nullptr)
    header_note = restore_header(data, forms_of(*known));
  const std::vector<std::string> fields = data_fields(*data);
  *standard = false;
  *catalog = old.catalog;
  if (!catalog_fits(*catalog, fields, t.name)) {
    const TableDef* known = find_table(t.name);
    if (known == nullptr) known = &t;
    catalog->clear();
    if (!catalog_fits(known->indexes, fields, t.name)) {
      RebuildPlan plan;
      plan.error = "the old catalog does not describe the table, nor does the standard one (fields: " +
                   std::to_string(fields.size()) + ")";
      return plan;
    }
    *catalog = known->indexes;
    *standard = true;
  }
  RebuildPlan plan = plan_rebuild(data, *catalog, &old, t.name, unique_fields(t.name));
  if (!header_note.empty() && plan.error.empty()) {
    plan.notes.insert(plan.notes.begin(), "offset 0: " + header_note);
    plan.data_changed = true;
  }
  return plan;
}

int write_entries(const char* index_name, const RebuildPlan& plan) {
  const bool own_pool = db_pool_start() == 1;
  BtTree* tree = bt_open(index_name, db_entry_compare);
  int failures = 0;
  for (const RebuildEntry& e : with_progress(plan.entries, "rebuild", "entries"))
    if (tree == nullptr ||
        bt_insert(tree, e.key.data(), static_cast<int16_t>(e.key.size()), e.address, e.duplicates) != 1)
      ++failures;
  if (tree != nullptr && bt_close(tree) != 1) ++failures;
  if (own_pool) bt_shutdown();
  return failures;
}
