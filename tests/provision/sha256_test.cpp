#include <gtest/gtest.h>

#include <sstream>

#include "provision/sha256.h"
#include "support/fakes.h"
#include "support/temp_dir.h"

using namespace zarn;

TEST(Sha256, PublishedVectors) {
  EXPECT_EQ(provision::sha256_hex(""), "e3b0c44298fc1c149afbf4c8996fb92427ae41e4649b934ca495991b7852b855");
  EXPECT_EQ(provision::sha256_hex("abc"), "ba7816bf8f01cfea414140de5dae2223b00361a396177a9cb410ff61f20015ad");
  EXPECT_EQ(provision::sha256_hex("abcdbcdecdefdefgefghfghighijhijkijkljklmklmnlmnomnopnopq"),
            "248d6a61d20638b8e5c026930c3e6039a33ce45964ff2167f6ecedd419db06c1");
  EXPECT_EQ(provision::sha256_hex(std::string(1000000, 'a')),
            "cdc76e5c9914fb9281a1c7e284d73e67f1809a48a497200e046d39ccc7112cd0");
}

// Every length around the padding boundaries, hashed from files, against the system's own tool.
TEST(Sha256, FilesOfEveryLengthAroundBlockBoundariesMatchTheSystemTool) {
  test::TempDir dir("zarn-sha");
  std::string names;
  for (int n = 0; n <= 130; ++n) {
    std::string content;
    for (int i = 0; i < n; ++i) content.push_back(static_cast<char>((i * 37 + n) & 0xFF));
    test::write_file(dir / std::to_string(n), content);
    names += " " + std::to_string(n);
  }
  ASSERT_EQ(test::run_sh("cd '" + dir.path.string() + "' && /usr/bin/sha256sum" + names + " > sums"), 0);
  std::istringstream sums(test::read_file(dir / "sums"));
  int checked = 0;
  for (std::string digest, name; sums >> digest >> name; ++checked) {
    auto mine = provision::sha256_file(dir / name);
    ASSERT_TRUE(mine) << mine.error();
    EXPECT_EQ(*mine, digest) << "length " << name;
  }
  EXPECT_EQ(checked, 131);
  EXPECT_FALSE(provision::sha256_file(dir / "missing"));
}

TEST(Sha256, ListedSumIsFoundByExactNameInThePublishersFormats) {
  const std::string a(64, 'a'), b(64, 'b'), upper(64, 'C');
  struct Case {
    const char* name;
    std::string sums;
    const char* file;
    std::optional<std::string> expected;
  } cases[] = {
      {"binary-mode single entry", a + " *uv.tar.gz\n", "uv.tar.gz", a},
      {"text-mode list", b + "  other.tar.xz\n" + a + "  ffmpeg.tar.xz\n", "ffmpeg.tar.xz", a},
      {"crlf line ends", b + "  other.tar.xz\r\n" + a + "  ffmpeg.tar.xz\r\n", "ffmpeg.tar.xz", a},
      {"digest alone applies to its neighbour", a + "\n", "uv.tar.gz", a},
      {"upper-case digest", upper + "  x.tar.gz\n", "x.tar.gz", std::string(64, 'c')},
      {"only a longer name ending alike", a + "  static-ffmpeg.tar.xz\n", "ffmpeg.tar.xz", std::nullopt},
      {"other files only", b + "  other.tar.xz\n" + b + "  another.zip\n", "ffmpeg.tar.xz", std::nullopt},
      {"not a digest", "deadbeef  ffmpeg.tar.xz\n", "ffmpeg.tar.xz", std::nullopt},
      {"empty", "", "ffmpeg.tar.xz", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(provision::find_listed_sha256(c.sums, c.file), c.expected) << c.name;
}
