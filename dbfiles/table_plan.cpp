// SPDX-License-Identifier: MIT
// vu_diz rebuild's plan for a verse table and the writing of its entries;
// see rebuild_plan.h.
#include "dbfiles/table_plan.h"

#include "btree/btree.h"
#include "dbfiles/progress.h"
#include "recmgr/check.h"

RebuildPlan plan_table_rebuild(const TableDef& t, std::string* data, const OldIndex& old,
                               std::vector<IndexDef>* catalog, bool* standard) {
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
  return plan_rebuild(data, *catalog, &old, t.name, unique_fields(t.name));
}

std::vector<IndexDef> table_catalog(DbTable* table) {
  std::vector<IndexDef> out;
  for (DbIndex* i = table->indexes; i != nullptr; i = i->next) {
    IndexDef d{i->name, i->id, {}};
    if (i->id == 0) {  // the physical order: its catalog entry's fields are never read
      out.insert(out.begin(), d);
      continue;
    }
    char** keys = db_keyfields(table, i);
    for (int k = 0; keys != nullptr && keys[k] != nullptr; ++k) d.key_fields.push_back(keys[k]);
    out.insert(out.begin(), d);  // the list is in reverse catalog order
  }
  return out;
}

int write_entries(const char* index_name, const RebuildPlan& plan) {
  bool own_pool = bt_pagesize() == 0;
  if (own_pool) bt_init(5, 512);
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
