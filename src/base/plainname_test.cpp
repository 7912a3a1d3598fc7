#include "base/plainname.h"

#include <gtest/gtest.h>

#include "base/winpath.h"

namespace qel {
namespace {

TEST(PlainFileName, Table) {
  struct {
    std::string in, want;
  } cases[] = {
      {"report.pdf", "report.pdf"},
      {"a/b/c.txt", "c.txt"},
      {"a\\b\\c.txt", "c.txt"},
      {"dir/", "dir"},
      {"/etc/passwd", "passwd"},
      {"C:\\Windows\\win.ini", "win.ini"},
      {"\\\\server\\share\\x.doc", "x.doc"},
      {"a:b?.txt", "a_b_.txt"},
      {"", "file.bin"},
      {"   ", "file.bin"},
      {".", "file.bin"},
      {"..", "file.bin"},
      {"../../..", "file.bin"},
      {"..\\..\\evil.exe", "evil.exe"},
      {"x\\..", "file.bin"},
      {"  spaced.txt  ", "spaced.txt"},
      {std::string("ctl\x01\x1f.txt"), "ctl__.txt"},
      {"<>|*\".txt", "_____.txt"},
      {"CON", "_CON"},
      {"nul.txt", "_nul.txt"},
      {"com1.log", "_com1.log"},
      {"c:", "c_"},
      {"D:", "D_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PlainFileName(c.in), c.want) << c.in;
    EXPECT_TRUE(winpath::IsPlainFileName(PlainFileName(c.in))) << c.in;
  }
  EXPECT_EQ(PlainFileName(std::string(300, 'x')), std::string(180, 'x'));
}

}  // namespace
}  // namespace qel
