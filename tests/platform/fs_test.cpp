#include <gtest/gtest.h>

#include "platform/fs.h"
#include "support/temp_dir.h"

using namespace zarn::platform;
using zarn::test::TempDir;

TEST(Fs, RemoveTreeNeverFollowsLinks) {
  TempDir dir;
  zarn::test::write_file(dir / "keep/precious.txt", "x");
  zarn::test::write_file(dir / "tree/file.txt", "y");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "tree/link");
  std::filesystem::create_directory_symlink(dir / "keep", dir / "toplink");
  ASSERT_TRUE(remove_tree(dir / "tree"));
  ASSERT_TRUE(remove_tree(dir / "toplink"));
  EXPECT_FALSE(std::filesystem::exists(dir / "tree"));
  EXPECT_FALSE(std::filesystem::is_symlink(dir / "toplink"));
  EXPECT_TRUE(std::filesystem::exists(dir / "keep/precious.txt"));
}

TEST(Fs, IsFileRule) {
  TempDir dir;
  zarn::test::write_file(dir / "f", "x");
  std::filesystem::create_directory(dir / "d");
  std::filesystem::create_symlink(dir / "f", dir / "link");
  std::filesystem::create_symlink(dir / "gone", dir / "dangling");
  EXPECT_TRUE(is_file(dir / "f"));
  EXPECT_TRUE(is_file(dir / "link"));
  EXPECT_FALSE(is_file(dir / "d"));
  EXPECT_FALSE(is_file(dir / "dangling"));
  EXPECT_FALSE(is_file(dir / "missing"));
}

TEST(Fs, Utf8AndTrim) {
  EXPECT_TRUE(is_valid_utf8("caf\xc3\xa9"));
  EXPECT_FALSE(is_valid_utf8("\xff"));
  EXPECT_FALSE(is_valid_utf8("\xc0\x80"));
  EXPECT_FALSE(is_valid_utf8("\xed\xa0\x80"));
  EXPECT_EQ(trim_unicode_space("\t  hello  \r\n"), "hello");
  EXPECT_EQ(trim_unicode_space("\xc2\xa0x\xe3\x80\x80"), "x");
  EXPECT_EQ(trim_unicode_space(" \r\t "), "");
  EXPECT_EQ(trim_unicode_space("a\rb"), "a\rb");
}

TEST(Fs, ErrorsCarryOsText) {
  auto r = read_file("/nonexistent/file");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), "No such file or directory (os error 2)");
  auto c = create_dirs("/proc/zarn/x");
  ASSERT_FALSE(c);
  EXPECT_TRUE(c.error().ends_with(")"));
}
