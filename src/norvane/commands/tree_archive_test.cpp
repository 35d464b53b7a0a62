#include "norvane/commands/tree_archive.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/commands/gzip_writer.h"
#include "norvane/commands/temp_dir.h"
#include "norvane/process/runner.h"
#include "norvane/process/unique_fd.h"
#include "norvane/text/base64.h"
#include "support/scoped_env.h"

namespace norvane::commands {
namespace {

namespace fs = std::filesystem;

void write(const fs::path& file, const std::string& bytes) {
  fs::create_directories(file.parent_path());
  std::ofstream(file, std::ios::binary) << bytes;
}

std::string slurp(const fs::path& file) {
  std::ifstream in(file, std::ios::binary);
  std::ostringstream bytes;
  bytes << in.rdbuf();
  return bytes.str();
}

std::string random_bytes(std::size_t size, unsigned seed) {
  std::mt19937 random(seed);
  std::string bytes(size, '\0');
  for (auto& b : bytes) b = static_cast<char>(random());
  return bytes;
}

/// Runs a program to completion and returns its standard output.
std::string run(const std::vector<std::string>& argv) {
  const process::RunOutcome outcome = process::detail::run(argv, std::chrono::seconds(60), process::StdinMode::Null);
  EXPECT_EQ(outcome.returncode, 0) << argv[0] << ": " << outcome.stderr_text;
  return outcome.stdout_text;
}

std::set<std::string> lines(const std::string& text) {
  std::set<std::string> result;
  std::istringstream in(text);
  for (std::string line; std::getline(in, line);) result.insert(line);
  return result;
}

class TreeArchive : public ::testing::Test {
 protected:
  testing::TempDir dir_;
  fs::path tree_ = dir_.path() / "tree";
  fs::path archive_ = dir_.path() / "out.tar.gz";
};

TEST_F(TreeArchive, StoresFilesAndLinksToFilesButNoDirectories) {
  const std::string binary = random_bytes(300'000, 1);
  write(tree_ / "a.txt", "alpha\n");
  write(tree_ / ".hidden", "h");
  write(tree_ / "sub" / "deep" / "x.bin", binary);
  write(tree_ / "sub" / ".dot" / "empty", "");
  fs::create_directories(tree_ / "sub" / "empty_dir");
  fs::create_directory_symlink("sub", tree_ / "link_dir");  // not descended into
  fs::create_symlink("a.txt", tree_ / "link_file");
  fs::create_symlink("/etc/hostname", tree_ / "link_out");  // outside the tree
  fs::create_symlink("nowhere", tree_ / "broken");
  fs::create_symlink("sub", tree_ / "sub" / "deep" / "up");  // resolves to nothing from there

  write_tree_archive(tree_, archive_);

  EXPECT_EQ(lines(run({"tar", "-tzf", archive_.string()})),
            (std::set<std::string>{"a.txt", ".hidden", "sub/deep/x.bin", "sub/.dot/empty", "link_file", "link_out"}));

  const fs::path out = dir_.path() / "unpacked";
  fs::create_directory(out);
  run({"tar", "-xzf", archive_.string(), "-C", out.string()});
  EXPECT_EQ(slurp(out / "a.txt"), "alpha\n");
  EXPECT_EQ(slurp(out / ".hidden"), "h");
  EXPECT_EQ(slurp(out / "sub" / "deep" / "x.bin"), binary);
  EXPECT_EQ(fs::file_size(out / "sub" / ".dot" / "empty"), 0u);
  ASSERT_TRUE(fs::is_symlink(out / "link_file"));
  EXPECT_EQ(fs::read_symlink(out / "link_file"), "a.txt");
  ASSERT_TRUE(fs::is_symlink(out / "link_out"));
  EXPECT_EQ(fs::read_symlink(out / "link_out"), "/etc/hostname");
  EXPECT_FALSE(fs::exists(out / "sub" / "empty_dir"));
}

TEST_F(TreeArchive, IsPaxTarCompressedWithGzipAtLevelNine) {
  write(tree_ / std::string(150, 'n'), std::string(10'000, 'z'));  // a name only pax can hold whole
  write_tree_archive(tree_, archive_);

  const std::string gz = slurp(archive_);
  ASSERT_GE(gz.size(), 10u);
  EXPECT_EQ(gz.substr(0, 2), "\x1f\x8b");
  EXPECT_EQ(gz[8], '\x02');  // the gzip header's "maximum compression" flag
  const std::string tar = run({"gzip", "-dc", archive_.string()});
  ASSERT_GT(tar.size(), 512u);
  EXPECT_EQ(tar[156], 'x');                               // a pax extended header comes first
  EXPECT_EQ(tar.substr(257, 8), std::string("ustar\0" "00", 8));  // POSIX, not GNU
  EXPECT_EQ(lines(run({"tar", "-tzf", archive_.string()})), std::set<std::string>{std::string(150, 'n')});
}

TEST_F(TreeArchive, EmptyTreeGivesAnArchiveWithoutEntries) {
  fs::create_directories(tree_ / "only" / "dirs");
  write_tree_archive(tree_, archive_);
  EXPECT_EQ(run({"tar", "-tzf", archive_.string()}), "");
}

TEST_F(TreeArchive, MissingTreeOrUnwritableArchiveIsAnArchiveError) {
  EXPECT_THROW(write_tree_archive(tree_, archive_), ArchiveError);
  fs::create_directory(tree_);
  EXPECT_THROW(write_tree_archive(tree_, dir_.path() / "no" / "such" / "dir.tar.gz"), ArchiveError);
}

TEST_F(TreeArchive, Base64OfFileEqualsTheEncodingOfItsBytes) {
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, std::size_t{2'500'001}}) {
    const std::string bytes = random_bytes(size, static_cast<unsigned>(size));
    write(archive_, bytes);
    EXPECT_EQ(base64_of_file(archive_), text::base64_encode(bytes)) << size;
  }
  EXPECT_THROW(base64_of_file(dir_.path() / "missing"), ArchiveError);
}

/// The bytes of a whole gzip stream, read by zlib's inflater, which checks
/// the CRC and the length in the trailer.
std::string gunzip(const std::string& gz) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 16 + MAX_WBITS), Z_OK);
  std::string out;
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(gz.data()));
  stream.avail_in = static_cast<uInt>(gz.size());
  int status = Z_OK;
  while (status == Z_OK) {
    char piece[65536];
    stream.next_out = reinterpret_cast<Bytef*>(piece);
    stream.avail_out = sizeof piece;
    status = inflate(&stream, Z_NO_FLUSH);
    out.append(piece, sizeof piece - stream.avail_out);
  }
  EXPECT_EQ(status, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip member";
  inflateEnd(&stream);
  return out;
}

TEST(GzipWriter, BlocksCompressedSideBySideFormOneStream) {
  const std::size_t block = GzipWriter::BLOCK_SIZE;
  testing::TempDir dir;
  for (const unsigned threads : {1U, 3U}) {
    const std::size_t batch = block * GzipWriter::BLOCKS_PER_THREAD * threads;
    for (const std::size_t size : {std::size_t{0}, std::size_t{1}, block, block + 1, batch, 2 * batch + 7}) {
      // Text that refers back across block edges, then bytes that do not compress.
      std::string input;
      for (int line = 0; input.size() < size / 2; ++line) input += "step " + std::to_string(line % 997) + " ok\n";
      input.resize(size / 2);
      input += random_bytes(size - input.size(), static_cast<unsigned>(size));

      const fs::path file = dir.path() / ("out" + std::to_string(threads) + "-" + std::to_string(size) + ".gz");
      {
        process::UniqueFd fd(::open(file.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0600));
        GzipWriter gzip(fd.get(), 9, threads);
        // Uneven pieces, so that writes straddle block and batch edges.
        for (std::size_t at = 0, piece = 1000; at < input.size(); at += piece, piece = piece == 1000 ? 300'001 : 1000) {
          gzip.write(std::string_view(input).substr(at, piece));
        }
        gzip.finish();
      }
      EXPECT_TRUE(gunzip(slurp(file)) == input) << threads << " threads, " << size << " bytes";
    }
  }
}

TEST(GzipWriter, AFileThatCannotBeWrittenIsASystemError) {
  process::UniqueFd full(::open("/dev/full", O_WRONLY));
  ASSERT_TRUE(full);
  EXPECT_THROW(
      {
        GzipWriter gzip(full.get(), 9, 2);
        gzip.write(random_bytes(GzipWriter::BLOCK_SIZE * 3, 7));
        gzip.finish();
      },
      std::system_error);
}

TEST(PrivateTempDir, IsPrivateAndRemovedWithReadOnlyContent) {
  fs::path path;
  {
    PrivateTempDir temp;
    path = temp.path();
    EXPECT_EQ(fs::status(path).permissions() & fs::perms::all, fs::perms::owner_all);
    write(path / "ro" / "inner" / "file", "x");
    fs::permissions(path / "ro" / "inner", fs::perms::owner_read | fs::perms::owner_exec);
    fs::permissions(path / "ro", fs::perms::owner_read);
  }
  EXPECT_FALSE(fs::exists(path));
}

}  // namespace
}  // namespace norvane::commands
