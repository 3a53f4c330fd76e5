// Table names made into normalised file names, with C: and \WORK current.
#include <gtest/gtest.h>

#include "platform/seam.h"
#include "recmgr/internal.h"

namespace {

std::string norm(const char* name) {
  char out[80];
  if (name_normalise(name, out, 78) == nullptr) return "<refused>";
  return out;
}

std::string data_file(const char* name) {
  char out[80];
  if (name_normalise(name, out, 78) == nullptr) return "<refused>";
  return name_set_extension(out, ".DB");
}

class Names : public ::testing::Test {
 protected:
  void SetUp() override { pf_set_drive_double(2, "WORK"); }
  void TearDown() override { pf_clear_drive_double(); }
};

}  // namespace

TEST_F(Names, NormalisedNamesAndTheirDataFiles) {
  struct Case {
    const char* name;
    const char* normalised;
    const char* data;
  };
  for (Case c : {
           Case{"qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{".\\qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"QV_TOPIC", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"qv_topic.db", "C:\\WORK\\QV_TOPIC.DB", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"c:qv_topic", "C:\\WORK\\QV_TOPIC", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"..\\qv_topic", "C:\\QV_TOPIC", "C:\\QV_TOPIC.DB"},
           Case{"\\data\\qv_topic", "C:\\DATA\\QV_TOPIC", "C:\\DATA\\QV_TOPIC.DB"},
           Case{"qv_topic.x", "C:\\WORK\\QV_TOPIC.X", "C:\\WORK\\QV_TOPIC.DB"},
           Case{"c:\\old.set\\qv_topic", "C:\\OLD.SET\\QV_TOPIC", "C:\\OLD.SET\\QV_TOPIC.DB"},
           Case{"c:/data/./qv_topic", "C:\\DATA\\.\\QV_TOPIC", "C:\\DATA\\.\\QV_TOPIC.DB"},
       }) {
    EXPECT_EQ(norm(c.name), c.normalised) << c.name;
    EXPECT_EQ(data_file(c.name), c.data) << c.name;
  }
}

TEST_F(Names, RefusedNames) {
  for (const char* name : {"..\\..\\qv_topic", "topicfile", "qv_topic.text", "xc:qv_topic", "d:qv_topic"}) {
    EXPECT_EQ(norm(name), "<refused>") << name;
  }
  // d:/data/... names an absolute directory, so drive D: need not exist.
  EXPECT_EQ(norm("d:/data/qv_topic"), "D:\\DATA\\QV_TOPIC");
  std::string long_dir = "\\" + std::string(62, 'a') + "\\x";
  EXPECT_EQ(norm(long_dir.c_str()), "<refused>");  // directory of 64 given characters
}

TEST_F(Names, SetExtensionReplacesOrAppends) {
  char a[80] = "C:\\WORK\\QV_TOPIC.X";
  EXPECT_STREQ(name_set_extension(a, ".IDX"), "C:\\WORK\\QV_TOPIC.IDX");
  char b[80] = "C:\\OLD.SET\\QV_TOPIC";
  EXPECT_STREQ(name_set_extension(b, ".DB"), "C:\\OLD.SET\\QV_TOPIC.DB");
}
