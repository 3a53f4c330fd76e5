// SPDX-License-Identifier: MIT
// vu_diz cards: the HTML page and the text cards, and the page as headless
// Chromium lays it out (skipped when Chromium is not installed).
#include <gtest/gtest.h>
#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>

#include "dbfiles/sample.h"
#include "support/command.h"
#include "support/temp_dir.h"

namespace {

CommandResult run(const std::string& cmd) {
  return run_shell(cmd);
}

// The search resumes one character after each hit, so overlapping matches count too: "aaa" holds
// "aa" twice.
size_t count(const std::string& s, const std::string& what) {
  size_t n = 0;
  for (size_t p = s.find(what); p != std::string::npos; p = s.find(what, p + 1)) ++n;
  return n;
}

// Every test gets its own sample database in its own directory, so one may import into it or
// damage it without affecting the others.
class Cards : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string error;
    // A fatal failure here also keeps the test body from running.
    ASSERT_TRUE(make_sample_database(dir.path(), &error)) << error;
  }
  TempDir dir;
};

}  // namespace

TEST_F(Cards, HtmlPageHoldsEveryVerseWithTheReferenceOnBothSides) {
  CommandResult r = run(std::string(VU_DIZ_BIN) + " cards " + dir.path());
  ASSERT_EQ(r.status, 0);
  // rfind from position 0 can match only at the very start, so nothing may be printed before the
  // doctype. No --format is given: HTML is the default.
  EXPECT_EQ(r.out.rfind("<!DOCTYPE html>", 0), 0u);
  EXPECT_EQ(count(r.out, "class=\"card front\""), 62u);
  EXPECT_EQ(count(r.out, "class=\"card back\""), 62u);
  EXPECT_EQ(count(r.out, "Romans 8:38"), 2u);           // front and back
  EXPECT_EQ(r.out.find("<script"), std::string::npos);  // self-contained, nothing to run
  EXPECT_EQ(r.out.find("http"), std::string::npos);     // and nothing to fetch
  CommandResult topic = run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --topic Hope --format text");
  EXPECT_EQ(topic.status, 0);
  EXPECT_EQ(count(topic.out, "-- back:"), 4u);
  EXPECT_NE(topic.out.find("Jeremiah 29:11"), std::string::npos);
  // The two failures have different statuses: 1 for a topic that is not there, 2 for a format that
  // is not known.
  EXPECT_EQ(run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --topic Nowhere").status, 1);
  EXPECT_EQ(run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --format pdf").status, 2);
}

TEST_F(Cards, TextIsEscapedInTheHtml) {
  // A heading row, then one tab-separated verse whose reference and text carry the characters HTML
  // treats as markup.
  std::string text = "topic\tnumber\treference\ttext\nTest\t1\tA<b> & \"c\"\tx < y & z\n";
  write_file_bytes(dir.file("in.txt"), text);
  ASSERT_EQ(run(std::string(VU_DIZ_BIN) + " import " + dir.file("in.txt") + " " + dir.path()).status, 0);
  CommandResult r = run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --topic Test");
  EXPECT_NE(r.out.find("A&lt;b&gt; &amp; &quot;c&quot;"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("x &lt; y &amp; z"), std::string::npos);
  // Finding the escaped form is not enough, since the raw one could still appear elsewhere on the
  // page.
  EXPECT_EQ(r.out.find("A<b>"), std::string::npos);
}

TEST_F(Cards, ChromiumLaysThePageOut) {
  std::string chromium;
  // The loop does not stop at a hit, so when both paths exist the later one is used.
  for (const char* c : {"/usr/bin/chromium", "/usr/bin/chromium-browser"})
    if (access(c, X_OK) == 0) chromium = c;
  if (chromium.empty()) GTEST_SKIP() << "Chromium is not installed (Debian's chromium package)";
  ASSERT_EQ(
      run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --output " + dir.file("cards.html")).status,
      0);
  // The profile lives in the test's directory and goes away with it. Chromium refuses to start as
  // root with its sandbox on, hence the extra flag for uid 0.
  std::string flags =
      " --headless --disable-gpu --disable-quic --no-first-run --disable-background-networking"
      " --disable-component-update --disable-sync --user-data-dir=" +
      dir.file("profile") + (geteuid() == 0 ? " --no-sandbox" : "");
  CommandResult shot =
      run(chromium + flags + " --window-size=900,1200 --screenshot=" + dir.file("cards.png") + " file://" +
          dir.file("cards.html"));
  // Success is judged by the file being there, not by Chromium's exit status; its output is shown
  // if the file is missing.
  ASSERT_TRUE(std::filesystem::exists(dir.file("cards.png"))) << shot.out;
  EXPECT_GT(std::filesystem::file_size(dir.file("cards.png")), 10000u);
  CommandResult pdf = run(chromium + flags + " --print-to-pdf=" + dir.file("cards.pdf") + " file://" +
                          dir.file("cards.html"));
  ASSERT_TRUE(std::filesystem::exists(dir.file("cards.pdf"))) << pdf.out;
  // Eight cards a sheet, fronts then backs: 62 verses take 8 sheets, 16 pages.
  std::string bytes = read_file_bytes(dir.file("cards.pdf"));
  // "/Type /Page" is also the start of "/Type /Pages", the page tree's nodes, so those are
  // subtracted to leave single pages.
  EXPECT_EQ(count(bytes, "/Type /Page") - count(bytes, "/Type /Pages"), 16u);
}

TEST_F(Cards, TopicsCompareWithoutCase) {
  for (const char* topic : {"love", "LOVE", "Love"}) {
    CommandResult r =
        run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --topic " + topic + " --format text");
    EXPECT_EQ(r.status, 0) << topic << ": " << r.out;
    // Whatever the case asked for, the cards print the topic as stored, once for each of its five
    // verses.
    EXPECT_EQ(count(r.out, "(Love)"), 5u) << topic << ": " << r.out;
  }
  // Only case is ignored: a prefix of a topic's name is as unknown as any other missing topic.
  EXPECT_EQ(run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --topic Lov").status, 1);
}

// Bytes planted in a record reach the cards, on the terminal or in a
// file, only escaped as \\xHH, and the run says so.
TEST_F(Cards, ControlBytesFromARecordNeverReachTheOutput) {
  std::string db = read_file_bytes(dir.file("qv_kjv.db"));
  const std::string verse = "God is our refuge and strength";
  size_t at = db.find(verse);
  // Without this check a missing verse would make replace throw out_of_range.
  ASSERT_NE(at, std::string::npos);
  // Twelve bytes replace twelve, so the record keeps its length and later records their offsets.
  // The literal is split because \x takes every hex digit that follows, and "34" would join \x9b.
  db.replace(at, 12,
             std::string("God \x1b[2J\x07\x9b"
                         "34",
                         12));  // for "God is our r"
  write_file_bytes(dir.file("qv_kjv.db"), db);
  for (const char* format : {"text", "html"}) {
    CommandResult r = run(std::string(VU_DIZ_BIN) + " cards " + dir.path() + " --format " + format);
    // The status is 1 although the cards are still printed, as the last check below needs them.
    ASSERT_EQ(r.status, 1) << format;
    EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << format;
    EXPECT_EQ(r.out.find('\x07'), std::string::npos) << format;
    // The 34 after \x9B is the planted plain text, and "efuge" is what the replacement left of
    // "refuge".
    EXPECT_NE(r.out.find("God \\x1B[2J\\x07\\x9B34efuge"), std::string::npos) << format << r.out;
  }
}
