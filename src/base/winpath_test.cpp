#include "base/winpath.h"

#include <gtest/gtest.h>

#include <vector>

namespace qel::winpath {
namespace {

struct PathCase {
  std::string path, want;
};

// Go's filepath.Clean cases, as Windows answers them.
const PathCase kCleanCases[] = {
    // Already clean.
    {"abc", "abc"},
    {"abc/def", R"(abc\def)"},
    {"a/b/c", R"(a\b\c)"},
    {".", "."},
    {"..", ".."},
    {"../..", R"(..\..)"},
    {"../../abc", R"(..\..\abc)"},
    {"/abc", R"(\abc)"},
    {"/", R"(\)"},
    {"", "."},
    // Trailing and doubled separators.
    {"abc/", "abc"},
    {"abc/def/", R"(abc\def)"},
    {"./", "."},
    {"../../", R"(..\..)"},
    {"/abc/", R"(\abc)"},
    {"abc//def//ghi", R"(abc\def\ghi)"},
    {"//abc", R"(\abc)"},
    {"///abc", R"(\abc)"},
    {"//abc//", R"(\abc)"},
    {"abc//", "abc"},
    // "." and "..".
    {"abc/./def", R"(abc\def)"},
    {"/./abc/def", R"(\abc\def)"},
    {"abc/.", "abc"},
    {"abc/def/ghi/../jkl", R"(abc\def\jkl)"},
    {"abc/def/../ghi/../jkl", R"(abc\jkl)"},
    {"abc/def/..", "abc"},
    {"abc/def/../..", "."},
    {"/abc/def/../..", R"(\)"},
    {"abc/def/../../..", ".."},
    {"/abc/def/../../..", R"(\)"},
    {"abc/def/../../../ghi/jkl/../../../mno", R"(..\..\mno)"},
    {"/../abc", R"(\abc)"},
    {"abc/./../def", "def"},
    {"abc//./../def", "def"},
    {"abc/../../././../def", R"(..\..\def)"},
    // Drives and shares.
    {R"(c:)", R"(c:.)"},
    {R"(c:\)", R"(c:\)"},
    {R"(C:/)", R"(C:\)"},
    {R"(c:\abc)", R"(c:\abc)"},
    {R"(c:abc\..\..\.\.\..\def)", R"(c:..\..\def)"},
    {R"(c:\abc\def\..\..)", R"(c:\)"},
    {R"(c:\..\abc)", R"(c:\abc)"},
    {R"(c:..\abc)", R"(c:..\abc)"},
    {R"(C:\Users\\Иван\.\Документы\)", R"(C:\Users\Иван\Документы)"},
    {R"(\)", R"(\)"},
    {R"(/)", R"(\)"},
    {R"(\\i\..\c$)", R"(\c$)"},
    {R"(\\i\..\i\c$)", R"(\i\c$)"},
    {R"(\\i\..\I\c$)", R"(\I\c$)"},
    {R"(\\host\share\foo\..\bar)", R"(\\host\share\bar)"},
    {R"(//host/share/foo/../baz)", R"(\\host\share\baz)"},
    {R"(\\a\b\..\c)", R"(\\a\b\c)"},
    {R"(\\a\b)", R"(\\a\b)"},
    {R"(\\host\share\..\..)", R"(\\host\share\)"},
    // An element with a colon never moves to the front, where it would name a drive.
    {R"(.\c:)", R"(.\c:)"},
    {R"(.\c:\foo)", R"(.\c:\foo)"},
    {R"(.\c:foo)", R"(.\c:foo)"},
    {R"(a/../c:)", R"(.\c:)"},
    {R"(a\..\c:)", R"(.\c:)"},
    {R"(a/../c:/a)", R"(.\c:\a)"},
    {R"(a/../../c:)", R"(..\c:)"},
    {R"(foo:bar)", R"(foo:bar)"},
    // Nor does cleaning make the device prefix "\??\".
    {R"(\a\..\??\c:\x)", R"(\.\??\c:\x)"},
    {R"(\a\..\??)", R"(\.\??)"},
    {R"(\a\..\???\x)", R"(\???\x)"},
};

TEST(WinPath, Clean) {
  for (const PathCase& c : kCleanCases) {
    EXPECT_EQ(Clean(c.path), c.want) << c.path;
    EXPECT_EQ(Clean(c.want), c.want) << "clean again: " << c.want;
  }
}

TEST(WinPath, Join) {
  struct Case {
    std::vector<std::string> elems;
    std::string want;
  } cases[] = {
      {{}, ""},
      {{""}, ""},
      {{"/"}, R"(\)"},
      {{"a"}, "a"},
      {{"a", "b"}, R"(a\b)"},
      {{"a", ""}, "a"},
      {{"", "b"}, "b"},
      {{"/", "a"}, R"(\a)"},
      {{"/", "a/b"}, R"(\a\b)"},
      {{"/", ""}, R"(\)"},
      {{"//", "a"}, R"(\a)"},
      {{"/a", "b"}, R"(\a\b)"},
      {{"a/", "b"}, R"(a\b)"},
      {{"a/", ""}, "a"},
      {{"", ""}, ""},
      {{"/", "a", "b"}, R"(\a\b)"},
      {{"directory", "file"}, R"(directory\file)"},
      {{R"(C:\Windows\)", "System32"}, R"(C:\Windows\System32)"},
      {{R"(C:\Windows\)", ""}, R"(C:\Windows)"},
      {{R"(C:\)", "Windows"}, R"(C:\Windows)"},
      {{"C:", "a"}, "C:a"},
      {{"C:", R"(a\b)"}, R"(C:a\b)"},
      {{"C:", "a", "b"}, R"(C:a\b)"},
      {{"C:", "", "b"}, "C:b"},
      {{"C:", "", "", "b"}, "C:b"},
      {{"C:", ""}, "C:."},
      {{"C:", "", ""}, "C:."},
      {{"C:.", "a"}, "C:a"},
      {{"C:a", "b"}, R"(C:a\b)"},
      {{"C:a", "b", "d"}, R"(C:a\b\d)"},
      {{R"(\\host\share)", "foo"}, R"(\\host\share\foo)"},
      {{R"(\\host\share\foo)"}, R"(\\host\share\foo)"},
      {{"//host/share", "foo/bar"}, R"(\\host\share\foo\bar)"},
      {{R"(\)"}, R"(\)"},
      {{R"(\)", ""}, R"(\)"},
      {{R"(\)", "a"}, R"(\a)"},
      {{R"(\\)", "a"}, R"(\a)"},
      {{R"(\)", "a", "b"}, R"(\a\b)"},
      {{R"(\\)", "a", "b"}, R"(\a\b)"},
      {{R"(\)", R"(\\a\b)", "c"}, R"(\a\b\c)"},
      {{R"(\\a)", "b", "c"}, R"(\a\b\c)"},
      {{R"(\\a\)", "b", "c"}, R"(\a\b\c)"},
      {{R"(C:\Users\Иван)", "Рабочий стол", "отчёт.docx"},
       R"(C:\Users\Иван\Рабочий стол\отчёт.docx)"},
      {{R"(C:\Data)", R"(..\..\Windows)"}, R"(C:\Windows)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Join(c.elems), c.want) << ::testing::PrintToString(c.elems);
  }
  EXPECT_EQ(Join({"C:\\", "a", "b.txt"}), R"(C:\a\b.txt)");
}

TEST(WinPath, BaseDirExt) {
  const PathCase base_cases[] = {
      {"", "."},
      {".", "."},
      {"/.", "."},
      {"/", R"(\)"},
      {"////", R"(\)"},
      {"x/", "x"},
      {"abc", "abc"},
      {"abc/def", "def"},
      {"a/b/.x", ".x"},
      {"a/b/c.", "c."},
      {"a/b/c.x", "c.x"},
      {R"(c:\)", R"(\)"},
      {"c:.", "."},
      {R"(c:\a\b)", "b"},
      {R"(c:a\b)", "b"},
      {R"(c:a\b\c)", "c"},
      {R"(\\host\share\)", R"(\)"},
      {R"(\\host\share\a)", "a"},
      {R"(\\host\share\a\b)", "b"},
      {"C:", R"(\)"},
      {R"(C:\Документы\отчёт.txt)", "отчёт.txt"},
  };
  for (const PathCase& c : base_cases) EXPECT_EQ(Base(c.path), c.want) << c.path;

  const PathCase dir_cases[] = {
      {"", "."},
      {".", "."},
      {"/.", R"(\)"},
      {"/", R"(\)"},
      {"////", R"(\)"},
      {"/foo", R"(\)"},
      {"x/", "x"},
      {"abc", "."},
      {"abc/def", "abc"},
      {"a/b/.x", R"(a\b)"},
      {"a/b/c.", R"(a\b)"},
      {"a/b/c.x", R"(a\b)"},
      {R"(c:\)", R"(c:\)"},
      {"c:.", "c:."},
      {R"(c:\a\b)", R"(c:\a)"},
      {R"(c:a\b)", "c:a"},
      {R"(c:a\b\c)", R"(c:a\b)"},
      {R"(\\host\share)", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share\)"},
      {R"(\\host\share\a)", R"(\\host\share\)"},
      {R"(\\host\share\a\b)", R"(\\host\share\a)"},
      {"//host/share/a", R"(\\host\share\)"},
      {"C:/Users/x.txt", R"(C:\Users)"},
  };
  for (const PathCase& c : dir_cases) EXPECT_EQ(Dir(c.path), c.want) << c.path;

  const PathCase ext_cases[] = {
      {"file.txt", ".txt"},
      {R"(a\b.tar.gz)", ".gz"},
      {"a/b.c/d", ""},
      {R"(C:\dir.x\file)", ""},
      {"noext", ""},
      {"trailing.", "."},
      {".hidden", ".hidden"},
      {"", ""},
      {R"(C:\Отчёт.DOCX)", ".DOCX"},
  };
  for (const PathCase& c : ext_cases) EXPECT_EQ(Ext(c.path), c.want) << c.path;
}

TEST(WinPath, VolumeNameAndIsAbs) {
  const PathCase vol_cases[] = {
      {"c:/foo/bar", "c:"},
      {"c:", "c:"},
      {"2:", ""},
      {"", ""},
      {R"(\\\host)", ""},
      {R"(\\\host\)", ""},
      {R"(\\\host\share)", ""},
      {R"(\\\host\\share)", ""},
      {R"(\\host)", ""},
      {"//host", ""},
      {R"(\\host\)", ""},
      {"//host/", ""},
      {R"(\\host\share)", R"(\\host\share)"},
      {"//host/share", R"(\\host\share)"},
      {R"(\\host\share\)", R"(\\host\share)"},
      {"//host/share/", R"(\\host\share)"},
      {R"(\\host\share\foo)", R"(\\host\share)"},
      {"//host/share/foo", R"(\\host\share)"},
      {R"(\\host\share\\foo\\\bar\\\\baz)", R"(\\host\share)"},
      {R"(\\host\share\foo\..\bar)", R"(\\host\share)"},
      {R"(\\host\.\foo)", ""},
  };
  for (const PathCase& c : vol_cases) EXPECT_EQ(VolumeName(c.path), c.want) << c.path;

  struct AbsCase {
    std::string path;
    bool abs;
  } abs_cases[] = {
      {R"(C:\)", true},
      {R"(c\)", false},
      {"c::", false},
      {"c:", false},
      {"/", false},
      {R"(\)", false},
      {R"(\Windows)", false},
      {R"(c:a\b)", false},
      {R"(c:\a\b)", true},
      {"c:/a/b", true},
      {R"(\\host\share)", true},
      {R"(\\host\share\)", true},
      {R"(\\host\share\foo)", true},
      {"//host/share/foo/bar", true},
      {"", false},
      {"..", false},
      {"lala", false},
      {"c:/usr/bin/gcc", true},
      {"c:..", false},
      {"c:/a/../bb", true},
      // A device name is a name, not an absolute path.
      {"NUL", false},
      {"con", false},
  };
  for (const AbsCase& c : abs_cases) EXPECT_EQ(IsAbs(c.path), c.abs) << c.path;
}

TEST(WinPath, Rel) {
  struct Case {
    std::string base, targ, want;  // "err": no relative path exists
  } cases[] = {
      {"a/b", "a/b", "."},
      {"a/b/.", "a/b", "."},
      {"a/b", "a/b/.", "."},
      {"./a/b", "a/b", "."},
      {"a/b", "./a/b", "."},
      {"ab/cd", "ab/cde", R"(..\cde)"},
      {"ab/cd", "ab/c", R"(..\c)"},
      {"a/b", "a/b/c/d", R"(c\d)"},
      {"a/b", "a/b/../c", R"(..\c)"},
      {"a/b/../c", "a/b", R"(..\b)"},
      {"a/b/c", "a/c/d", R"(..\..\c\d)"},
      {"a/b", "c/d", R"(..\..\c\d)"},
      {"a/b/c/d", "a/b", R"(..\..)"},
      {"a/b/c/d/", "a/b/", R"(..\..)"},
      {"../../a/b", "../../a/b/c/d", R"(c\d)"},
      {"/a/b", "/a/b", "."},
      {"/ab/cd", "/ab/cde", R"(..\cde)"},
      {"/a/b", "/c/d", R"(..\..\c\d)"},
      {"/../../a/b", "/../../a/b/c/d", R"(c\d)"},
      {".", "a/b", R"(a\b)"},
      {".", "..", ".."},
      {"..", ".", "err"},
      {"..", "a", "err"},
      {"../..", "..", "err"},
      {"a", "/a", "err"},
      {"/a", "a", "err"},
      {R"(C:a\b\c)", "C:a/b/d", R"(..\d)"},
      {R"(C:\)", R"(D:\)", "err"},
      {"C:", "D:", "err"},
      {R"(C:\Projects)", R"(c:\projects\src)", "src"},
      {R"(C:\Projects)", R"(c:\projects)", "."},
      {R"(C:\Projects\a\..)", R"(c:\projects)", "."},
      {R"(\\host\share)", R"(\\host\share\file.txt)", "file.txt"},
      {R"(C:\Users\ИВАН)", R"(c:\users\иван\Документы)", "Документы"},
  };
  for (const Case& c : cases) {
    auto r = Rel(c.base, c.targ);
    if (c.want == "err") {
      EXPECT_FALSE(r) << c.base << " -> " << c.targ << " gave " << r.value_or("");
      if (!r) {
        EXPECT_EQ(r.error().Message(), "Rel: can't make " + c.targ + " relative to " + c.base);
      }
    } else {
      ASSERT_TRUE(r) << c.base << " -> " << c.targ << ": " << r.error().Message();
      EXPECT_EQ(*r, c.want) << c.base << " -> " << c.targ;
    }
  }
}

TEST(WinPath, EqualFoldIgnoresCase) {
  struct Case {
    std::string a, b;
    bool equal;
  } cases[] = {
      {R"(C:\Windows\System32)", R"(c:\WINDOWS\system32)", true},
      {"Документы", "ДОКУМЕНТЫ", true},
      {"Ёлка", "ёЛКА", true},
      {"Straße", "STRAßE", true},
      {"Ïñtërnätiönàl", "ÏÑTËRNÄTIÖNÀL", true},
      {"ΣΊΣΥΦΟΣ", "σίσυφος", true},
      {"abc", "abd", false},
      {"abc", "abcd", false},
      {"Документ", "Документы", false},
      {"\xff", "\xfe", false},
      {"a\xff", "A\xff", true},
      {"", "", true},
  };
  for (const Case& c : cases) EXPECT_EQ(EqualFold(c.a, c.b), c.equal) << c.a << " / " << c.b;
}

TEST(WinPath, DriveRoots) {
  EXPECT_EQ(DriveRoot("C"), R"(C:\)");
  EXPECT_EQ(DriveRoot("d:"), R"(D:\)");
  EXPECT_EQ(DriveRoot(R"(e:\)"), R"(E:\)");
  EXPECT_EQ(DriveRoot("e:/"), R"(E:\)");
  EXPECT_EQ(DriveRoot(""), "");
  EXPECT_EQ(DriveRoot("1:"), "");
  EXPECT_EQ(DriveRoot(R"(C:\x)"), "");
  EXPECT_TRUE(IsDriveRoot(R"(C:\)"));
  EXPECT_TRUE(IsDriveRoot("z:/"));
  EXPECT_FALSE(IsDriveRoot("C:"));
  EXPECT_FALSE(IsDriveRoot(R"(C:\a)"));
  EXPECT_FALSE(IsDriveRoot(R"(\\h\s)"));
}

TEST(WinPath, PlainFileNames) {
  struct Case {
    std::string name;
    bool ok;
  } cases[] = {
      {"report.txt", true}, {"отчёт 2026.docx", true},
      {".hidden", true},    {"...", true},
      {"con.fig", false},  // CON with an extension is still the device
      {"CONSOLE", true},    {"COM10", true},
      {"LPT0", true},       {"", false},
      {".", false},         {"..", false},
      {"a/b", false},       {R"(a\b)", false},
      {"c:", false},        {"a:b", false},
      {"a<b", false},       {"a>b", false},
      {"a\"b", false},      {"a|b", false},
      {"a?b", false},       {"a*b", false},
      {"tab\there", false}, {std::string("nul\0x", 5), false},
      {"CON", false},       {"con", false},
      {"Nul.txt", false},   {"aux ", false},
      {"PRN .log", false},  {"com1", false},
      {"COM9.dat", false},  {"lpt5", false},
      {"COM\u00b9", false}, {"conin$", false},
      {"CONOUT$", false},
  };
  for (const Case& c : cases) EXPECT_EQ(IsPlainFileName(c.name), c.ok) << c.name;
}

TEST(WinPath, SlashConversion) {
  EXPECT_EQ(FromSlash("a/b//c"), R"(a\b\\c)");
  EXPECT_EQ(ToSlash(R"(C:\a\b)"), "C:/a/b");
}

}  // namespace
}  // namespace qel::winpath
