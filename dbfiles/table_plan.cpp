// SPDX-License-Identifier: MIT
// vu_diz rebuild's plan for a verse table and the writing of its entries;
// see rebuild_plan.h.
#include "dbfiles/table_plan.h"

#include "btree/btree.h"
#include "dbfiles/progress.h"
#include "recmgr/check.h"

RebuildPlan plan_table_rebuild(const TableDef& t, std::string* data, const OldIndex& old,
                               std::vector<IndexDef>* catalog, bool* standard) {
  // A damaged header of a table the programs know is made again from its
  // schema, so that the records behind it are found.
  std::string header_note;
  if (const TableDef* known = find_table(t.name); known != nullptr) {
    std::vector<std::vector<std::string>> forms;
    for (size_t count = known->fields.size(); count > 0; --count)
      if (field_count_known(*known, count))
        forms.emplace_back(known->fields.begin(), known->fields.begin() + static_cast<long>(count));
    header_note = restore_header(data, forms);
  }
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
