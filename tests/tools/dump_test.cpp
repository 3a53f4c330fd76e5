// SPDX-License-Identifier: MIT
// vu_diz dump: the data file's header and blocks in physical order as the
// record manager's walker finds them, damage named by offset.
#include <gtest/gtest.h>

#include <fstream>
#include <string>

#include "common/bytes.h"
#include "dbfiles/schema.h"
#include "recmgr/rebuild_plan.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

std::string word(int v) {
  unsigned char b[2];
  put16(b, static_cast<int16_t>(v));
  return std::string(reinterpret_cast<const char*>(b), 2);
}

// Makes the topic table in a new directory, then lays its data file by hand.
std::string dump_of(const TempDir& dir, const std::string& blocks) {
  std::string error;
  const TableDef* t = find_table("qv_topic");
  EXPECT_TRUE(t != nullptr && create_table(dir.path(), *t, &error)) << error;
  std::ofstream(data_path(dir.path(), *t), std::ios::binary | std::ios::trunc)
      << db_header_image({"NAME", "NUMBER", "SPARE"}) + blocks;
  return run_shell(std::string(VU_DIZ_BIN) + " dump " + dir.path() + " --table qv_topic").out;
}

TEST(Dump, EveryBlockAndTheDamageThatEndsTheWalk) {
  // The header is 4 + 18 bytes: the blocks start at offset 22.
  const std::string record = std::string(
      "Faith\0"
      "1\0\0",
      9);
  struct Case {
    std::string blocks;
    std::vector<std::string> lines;
  } cases[] = {
      {word(9) + record + word(-3) + "???",
       {"name block 18 bytes, 3 fields, 38 bytes in all", "  fields: \"NAME\\x00NUMBER\\x00SPARE\\x00\"",
        "  offset 22: record, 9 bytes: \"Faith\\x001\\x00\\x00\"", "  offset 33: free, 3 bytes"}},
      {word(9) + record + word(0) + "zz", {"  offset 33: damaged length word 0; 4 bytes to the end"}},
      {word(9) + record + word(300) + "zz", {"  offset 33: damaged length word 300; 4 bytes to the end"}},
      {word(9) + record + "x", {"  offset 33: 1 stray bytes at the end"}},
  };
  for (const Case& c : cases) {
    TempDir dir;
    const std::string out = dump_of(dir, c.blocks);
    for (const std::string& line : c.lines)
      EXPECT_NE(out.find(line + "\n"), std::string::npos) << line << "\n" << out;
  }
}

}  // namespace
