#include "norvane/commands/tree_archive.h"

#include <fcntl.h>
#include <locale.h>
#include <sys/stat.h>
#include <zlib.h>

#include <algorithm>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "norvane/commands/gzip_writer.h"
#include "norvane/commands/temp_dir.h"
#include "norvane/process/runner.h"
#include "norvane/process/files.h"
#include "norvane/text/base64.h"
#include "norvane/text/unicode.h"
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

TEST_F(TreeArchive, Base64TextHoldsTheWholeArchive) {
  // Empty; one small file; many compressed blocks (more than a batch on two
  // cores), whose pieces reach the encoder in lengths that are not multiples
  // of three.
  const std::size_t batch = GzipWriter::BLOCK_SIZE * GzipWriter::BLOCKS_PER_THREAD * 2;
  const std::vector<std::pair<std::string, std::string>> trees[] = {
      {},
      {{"a.txt", "alpha\n"}},
      {{"big.bin", random_bytes(batch / 2, 3)}, {"sub/text.log", std::string(batch, 'x')}, {"z", "z"}},
  };
  for (const auto& files : trees) {
    fs::remove_all(tree_);
    fs::create_directories(tree_);
    for (const auto& [name, bytes] : files) write(tree_ / name, bytes);
    const std::string gz = text::base64_decode(tree_archive_base64(tree_));
    gunzip(gz);  // one whole gzip member, its CRC and length right
    write(archive_, gz);
    const fs::path out = dir_.path() / "unpacked";
    fs::remove_all(out);
    fs::create_directory(out);
    run({"tar", "-xzf", archive_.string(), "-C", out.string()});
    std::set<std::string> names;
    for (const auto& entry : fs::recursive_directory_iterator(out)) {
      if (entry.is_regular_file()) names.insert(entry.path().lexically_relative(out).generic_string());
    }
    std::set<std::string> expected;
    for (const auto& [name, bytes] : files) {
      expected.insert(name);
      EXPECT_TRUE(slurp(out / name) == bytes) << name;
    }
    EXPECT_EQ(names, expected);
  }
  EXPECT_THROW(tree_archive_base64(dir_.path() / "missing"), ArchiveError);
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
        process::File out = process::create_private_file(file);
        GzipWriter gzip([&out](std::string_view bytes) { out.write(bytes); }, 9, threads);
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
  process::File full = process::File::adopt(::open("/dev/full", O_WRONLY), "/dev/full");
  ASSERT_TRUE(full);
  EXPECT_THROW(
      {
        GzipWriter gzip([&full](std::string_view bytes) { full.write(bytes); }, 9, 2);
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

/// The pax records ("key" -> "value") that precede each entry of a tar
/// stream, by the entry's name; the name is the "path" record when there is
/// one, else the header's own.
std::map<std::string, std::map<std::string, std::string>> pax_records(const std::string& tar) {
  std::map<std::string, std::map<std::string, std::string>> entries;
  std::map<std::string, std::string> pending;
  const auto field = [&](std::size_t at, std::size_t length) {
    const std::string bytes = tar.substr(at, length);
    return bytes.substr(0, bytes.find('\0'));
  };
  for (std::size_t at = 0; at + 512 <= tar.size(); ) {
    if (tar.compare(at, 512, std::string(512, '\0')) == 0) break;  // the end of the archive
    const std::size_t size = std::stoull(field(at + 124, 12), nullptr, 8);
    const char type = tar[at + 156];
    const std::string content = tar.substr(at + 512, size);
    if (type == 'x') {
      // "length key=value\n" records.
      for (std::size_t record = 0; record < content.size();) {
        const std::size_t blank = content.find(' ', record);
        const std::size_t length = std::stoul(content.substr(record, blank - record));
        const std::string line = content.substr(blank + 1, length - (blank - record) - 2);
        const std::size_t equals = line.find('=');
        pending[line.substr(0, equals)] = line.substr(equals + 1);
        record += length;
      }
    } else {
      const auto path = pending.find("path");
      entries[path != pending.end() ? path->second : field(at, 100)] = pending;
      pending.clear();
    }
    at += 512 + (size + 511) / 512 * 512;
  }
  return entries;
}

// Researchers' trees hold names in every script, and on Linux a name is any
// bytes. The connector never sets a locale, so the archive is written in "C".
TEST_F(TreeArchive, NamesKeepTheirBytesWhateverTheLocale) {
  const std::string long_dir = "\xD0\xBE\xD1\x87\xD0\xB5\xD0\xBD\xD1\x8C-long-directory-"
                               "\xE9\x95\xBF\xE3\x81\x84\xE5\x90\x8D\xE5\x89\x8D";  // очень…長い名前
  const std::vector<std::string> names = {
      "r\xC3\xA9sum\xC3\xA9.txt",                                   // résumé, composed
      "re\xCC\x81sume\xCC\x81 decomposed.txt",                       // e + combining acute, left as it is
      "\xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E/\xE3\x83\x87\xE3\x83\xBC\xE3\x82\xBF.csv",  // 日本語/データ.csv
      "\xCE\x95\xCE\xBB\xCE\xBB\xCE\xB7\xCE\xBD\xCE\xB9\xCE\xBA\xCE\xAC.txt",  // Ελληνικά
      "\xD7\xA2\xD7\x91\xD7\xA8\xD7\x99\xD7\xAA \xD8\xB9\xD8\xB1\xD8\xA8\xD9\x8A.txt",  // עברית عربي
      "\xF0\x9F\x98\x80 emoji \xF0\x9F\x8E\x89.txt",                   // 😀 🎉
      long_dir + "/" + long_dir + "/" + long_dir + "/\xE3\x83\x95\xE3\x82\xA1\xE3\x82\xA4\xE3\x83\xAB.dat",
      "latin1-caf\xE9.txt",                                            // not UTF-8: ISO 8859-1
      "bytes-\xFF\xFE\x80.bin",                                      // not UTF-8 at all
      "dir-\xC0\xAF/inner.txt",                                       // an overlong "/" in a directory name
      "cesu-\xED\xA0\xBD\xED\xB8\x80.txt",                          // 😀 as two encoded surrogates
  };
  ASSERT_GT(names[6].size(), 100u);
  for (std::size_t i = 0; i < names.size(); ++i) write(tree_ / names[i], "content " + std::to_string(i) + "\n");
  const std::string utf8_link = "link-\xC3\xBC";           // link-ü -> résumé.txt
  const std::string bytes_link = "link-to-bytes";           // -> bytes-\xFF\xFE\x80.bin
  fs::create_symlink(names[0], tree_ / utf8_link);
  fs::create_symlink(names[8], tree_ / bytes_link);
  ASSERT_EQ(std::string(::setlocale(LC_CTYPE, nullptr)), "C");

  write_tree_archive(tree_, archive_);
  EXPECT_EQ(::uselocale(static_cast<locale_t>(nullptr)), LC_GLOBAL_LOCALE) << "the thread's locale is put back";
  EXPECT_EQ(std::string(::setlocale(LC_CTYPE, nullptr)), "C");

  // GNU tar, in a UTF-8 locale, unpacks every name and link target byte for byte.
  const fs::path out = dir_.path() / "unpacked";
  fs::create_directory(out);
  run({"env", "LC_ALL=C.UTF-8", "tar", "-xzf", archive_.string(), "-C", out.string()});
  std::set<std::string> unpacked;
  for (const auto& entry : fs::recursive_directory_iterator(out)) {
    if (!entry.is_directory()) unpacked.insert(entry.path().lexically_relative(out).native());
  }
  std::set<std::string> expected(names.begin(), names.end());
  expected.insert({utf8_link, bytes_link});
  EXPECT_EQ(unpacked, expected);
  for (std::size_t i = 0; i < names.size(); ++i) {
    EXPECT_EQ(slurp(out / names[i]), "content " + std::to_string(i) + "\n") << ::testing::PrintToString(names[i]);
  }
  EXPECT_EQ(fs::read_symlink(out / utf8_link).native(), names[0]);
  EXPECT_EQ(fs::read_symlink(out / bytes_link).native(), names[8]);

  // UTF-8 names are pax UTF-8 paths; only an entry with a name or link target
  // that is not UTF-8 is marked hdrcharset=BINARY.
  const std::string tar = gunzip(slurp(archive_));
  const auto entries = pax_records(tar);
  ASSERT_EQ(entries.size(), expected.size());
  for (const auto& [name, records] : entries) {
    SCOPED_TRACE(::testing::PrintToString(name));
    ASSERT_TRUE(expected.count(name));
    const auto link = records.find("linkpath");
    const bool utf8 = text::is_utf8(name) && (link == records.end() || text::is_utf8(link->second));
    EXPECT_EQ(records.count("hdrcharset"), utf8 ? 0u : 1u);
    if (!utf8) {
      EXPECT_EQ(records.at("hdrcharset"), "BINARY");
    }
    if (name != utf8_link && name != bytes_link) {
      EXPECT_EQ(records.at("path"), name);
    }
  }
  EXPECT_EQ(entries.at(bytes_link).at("linkpath"), names[8]);
  EXPECT_EQ(entries.at(utf8_link).at("path"), utf8_link);

  // The process's locale makes no difference to any name or record (the
  // reads above may have changed the files' access times).
  const fs::path again = dir_.path() / "again.tar.gz";
  ASSERT_NE(::setlocale(LC_CTYPE, "C.UTF-8"), nullptr);
  write_tree_archive(tree_, again);
  ::setlocale(LC_CTYPE, "C");
  auto without_access_times = [](auto entries) {
    for (auto& [name, records] : entries) records.erase("atime");
    return entries;
  };
  EXPECT_EQ(without_access_times(pax_records(gunzip(slurp(again)))), without_access_times(entries));
}

}  // namespace
}  // namespace norvane::commands
