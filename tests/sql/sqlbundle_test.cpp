/*
 * Writes SQL bundles from small and large inputs into a scratch folder and compares the files, the
 * returned notes and the exit codes with what is expected. Input text goes into a temporary file,
 * is read as a SqlInput and handed to WriteSqlBundle; the tests then read the bundle back byte by
 * byte. Refusals and failures arrive as RunError, whose exit code or message is checked. The
 * scratch folder starts empty for each test, so a listing of it also shows whether a failed write
 * left something behind.
 */
#include "sqlbundle.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <string>
#include <vector>

#include "errors.h"
#include "inputfile.h"
#include "sqlinput.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

// Binary mode keeps bytes such as a carriage return as they are. A file that cannot be opened
// reads as an empty string, so a check for non-empty contents also checks that the file exists.
std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// Gives 0 when the body returns normally. An exception other than RunError passes through and
// fails the test.
int ExitCodeOf(const std::function<void()>& body) {
  try {
    body();
  } catch (const RunError& error) {
    return error.exitCode();
  }
  return 0;
}

class SqlBundle : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run at the same time out of each other's folders.
    // What an earlier process of the same id left is removed first, as the tests compare whole
    // listings.
    dir_ = fs::temp_directory_path() / ("chainjoin-bundle-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Writes the bundle of `text` into `folder`; returns the engine notes.
  static std::vector<std::string> Write(const std::string& text, const fs::path& folder,
                                        std::size_t parts = 1) {
    // SqlInput is given only the path, so the file object is kept in a variable that lasts until
    // the bundle is written.
    const InputFile file(text);
    return WriteSqlBundle(SqlInput(file.path().c_str()), folder, parts);
  }

  // The names in `folder`, sorted.
  static std::vector<std::string> Entries(const fs::path& folder) {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(folder)) {
      names.push_back(entry.path().filename().string());
    }
    // Directory iteration has no set order. Names sort as text, which matches the order of the
    // parts only while part numbers have one digit.
    std::sort(names.begin(), names.end());
    return names;
  }

  fs::path dir_;
};

TEST_F(SqlBundle, DataFilesQuoteEveryFieldAndPassEveryByte) {
  // Each data row is its number from 1, the declared columns, then a last field with what follows
  // them, its leading comma kept: the second row, with two columns, ends in ",rest,more". Quotes
  // in the input are plain bytes and are doubled, so "q"" with its three quotes comes out with
  // eight. The blank line ends the table.
  Write(
      "result(T)\n\nT(a text, b text)\n"
      "x,\"q\"\"\n"
      "\xff\r,,rest,more\n"
      "'\\,\n\n",
      dir_ / "b");
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1.csv"),
            "1,\"x\",\"\"\"q\"\"\"\"\",\"\"\n"
            "2,\"\xff\r\",\"\",\",rest,more\"\n"
            "3,\"'\\\",\"\",\"\"\n");
  for (const char* file : {"schema.sql", "query.sql", "query-duckdb.sql", "query-nested.sql",
                           "query-clickhouse.sql", "load-sqlite.sql", "load-duckdb.sql",
                           "load-postgresql.sql", "load-clickhouse.sql", "load-clickhouse.sh"}) {
    EXPECT_FALSE(ReadFile(dir_ / "b" / file).empty()) << file;
  }
}

TEST_F(SqlBundle, PartsHoldConsecutiveRowsAndEmptyOnesAreLeftOut) {
  // Five rows in three parts go 2, 2 and 1, so part 2 starts at row number 3. Two rows fill only
  // two parts, and the loader must not name the third, for which there is no file.
  Write("result(A,B)\n\nA(x text)\n1\n2\n3\n4\n5\n\nB(x text)\n1\n2\n\n", dir_ / "b", 3);
  EXPECT_THAT(Entries(dir_ / "b" / "data"),
              ElementsAre("1-1.csv", "1-2.csv", "1-3.csv", "2-1.csv", "2-2.csv"));
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1-2.csv"), "3,\"3\",\"\"\n4,\"4\",\"\"\n");
  const std::string sqlite = ReadFile(dir_ / "b" / "load-sqlite.sql");
  EXPECT_THAT(sqlite, HasSubstr(".import --csv data/1-3.csv \"A\"\n"));
  EXPECT_THAT(sqlite, ::testing::Not(HasSubstr("2-3.csv")));
  EXPECT_THAT(ReadFile(dir_ / "b" / "load-clickhouse.sh"),
              HasSubstr("whole chainjoin_local_2 data/2-2.csv \"$@\"\n"));
}

// A table of `rows` rows "r<i>,<i mod 7>", the 0-based row i, every
// 1000th quoted; megabytes of rows are formatted on several workers.
std::string LargeTable(std::size_t rows) {
  std::string text = "result(A)\n\nA(x text, y text)\n";
  for (std::size_t i = 0; i < rows; ++i) {
    // The quote has no partner, so it belongs to the field and has to be doubled: row 0 is "r0,0
    // here and 1,"""r0","0","" in the data file.
    text.append(i % 1000 == 0 ? "\"r" : "r").append(std::to_string(i)).push_back(',');
    text.append(std::to_string(i % 7)).push_back('\n');
  }
  return text + "\n";
}

TEST_F(SqlBundle, LargeTablesKeepTheirRowsInOrderAcrossPartsAndWorkers) {
  const std::size_t rows = 400000;  // About 5 MB.
  std::string expected;
  for (std::size_t i = 0; i < rows; ++i) {
    expected.append(std::to_string(i + 1))
        .append(i % 1000 == 0 ? ",\"\"\"r" : ",\"r")
        .append(std::to_string(i))
        .append("\",\"")
        .append(std::to_string(i % 7))
        .append("\",\"\"\n");
  }
  for (const std::size_t parts : {1, 3, 7}) {
    const fs::path folder = dir_ / std::to_string(parts);
    Write(LargeTable(rows), folder, parts);
    std::string joined;
    // With at most 7 parts, name order is row order, so the files joined end to end must give the
    // same bytes for every number of parts.
    for (const std::string& name : Entries(folder / "data")) {
      joined += ReadFile(folder / "data" / name);
    }
    EXPECT_EQ(Entries(folder / "data").size(), parts);
    EXPECT_TRUE(joined == expected) << parts << " parts";
  }
}

TEST_F(SqlBundle, TheFirstFaultyRowOfALargeTableSpeaks) {
  const std::string table = LargeTable(400000);
  // Rows 100,001 and 300,001 (lines 100,005 and 300,005), megabytes apart.
  const auto at = [&table](std::size_t row) { return table.find("\nr" + std::to_string(row)) + 1; };
  std::string nuls = table;
  // Both rows are faulty, and the earlier one must be reported even if the later one is found
  // first.
  nuls[at(300001)] = '\0';
  nuls[at(100001)] = '\0';
  try {
    Write(nuls, dir_ / "nul");
    ADD_FAILURE() << "no error";
  } catch (const RunError& error) {
    EXPECT_THAT(error.what(), HasSubstr("Line 100005: table 'A' holds a NUL byte"));
  }
  EXPECT_THAT(Entries(dir_), ElementsAre());
  std::string latin = table;
  latin[at(300001)] = '\xfc';
  latin[at(100001)] = '\xfc';
  // Unlike a NUL, bytes that are not UTF-8 do not stop the export: they give one note for the
  // table, naming the first such line.
  EXPECT_THAT(Write(latin, dir_ / "latin"),
              ElementsAre(HasSubstr("Line 100005: table 'A' holds bytes that are not UTF-8")));
}

TEST_F(SqlBundle, LongChainsLeaveOutTheQueriesEnginesCannotRun) {
  // The counts lie on either side of two limits: 701 tables lose the ClickHouse query and its
  // result in the loader, 1001 the nested query too. The plain query is written for all four.
  for (int tables : {700, 701, 1000, 1001}) {
    std::string query = "result(A";
    for (int i = 1; i < tables; ++i) query.append(",A");
    const fs::path folder = dir_ / std::to_string(tables);
    Write(query + ")\n\nA(x text)\n1\n\n", folder);
    EXPECT_TRUE(fs::exists(folder / "query.sql"));
    EXPECT_EQ(fs::exists(folder / "query-nested.sql"), tables <= 1000);
    EXPECT_EQ(fs::exists(folder / "query-clickhouse.sql"), tables <= 700);
    EXPECT_EQ(
        ReadFile(folder / "load-clickhouse.sql").find("chainjoin_result") != std::string::npos,
        tables <= 700);
  }
}

TEST_F(SqlBundle, RefusesAFolderInUseAndWritesNothingForANul) {
  const std::string input = "result(A)\n\nA(x text)\n1\n\n";
  fs::create_directories(dir_ / "used");
  std::ofstream(dir_ / "used" / "keep.txt") << "mine";
  EXPECT_EQ(ExitCodeOf([&] { Write(input, dir_ / "used"); }), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "used"), fs::directory_iterator()), 1);
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(ExitCodeOf([&] { Write(input, dir_ / "empty"); }), 0);
  EXPECT_TRUE(fs::exists(dir_ / "empty" / "query.sql"));

  // A NUL in the last row of the second table is found after the first
  // table's data is written: nothing of it stays.
  const std::string nul("result(A,B)\n\nA(x text)\n1\n\nB(x text)\n1\n\0\n\n", 41);
  EXPECT_EQ(ExitCodeOf([&] { Write(nul, dir_ / "nul"); }), 3);
  // /dev/null is not a folder, so none can be made below it: a failed write, code 4, as opposed to
  // 1 for a folder in use and 3 for bad input.
  EXPECT_EQ(ExitCodeOf([&] { Write(input, "/dev/null/b"); }), 4);
  EXPECT_THAT(Entries(dir_), ElementsAre("empty", "used"));
}

// A symbolic link names the folder it points to: the bundle is written
// there, whether the folder is empty or yet to be made, and the link stays
// as it was; a link to a folder in use is refused like the folder.
TEST_F(SqlBundle, WritesThroughASymbolicLinkToItsFolder) {
  const std::string input = "result(A)\n\nA(x text)\n1\n\n";
  fs::create_directories(dir_ / "empty");
  std::error_code error;
  // A relative target is resolved from the link's own folder, so this names the empty folder
  // beside it. Only this first link is made with an error code, to skip the test where links are
  // not supported.
  fs::create_directory_symlink("empty", dir_ / "to-empty", error);
  if (error) GTEST_SKIP() << "no symbolic link can be made here: " << error.message();
  // The target does not exist yet, so the link dangles until the bundle is written.
  fs::create_directory_symlink(dir_ / "new", dir_ / "to-new");
  fs::create_directories(dir_ / "used");
  std::ofstream(dir_ / "used" / "keep.txt") << "mine";
  fs::create_directory_symlink("used", dir_ / "to-used");
  for (const char* link : {"to-empty", "to-new"}) {
    SCOPED_TRACE(link);
    EXPECT_EQ(ExitCodeOf([&] { Write(input, dir_ / link); }), 0);
    EXPECT_TRUE(fs::is_symlink(dir_ / link));
    // canonical throws if the target is still missing, so this also checks that the folder was
    // made.
    EXPECT_TRUE(fs::exists(fs::canonical(dir_ / link) / "query.sql"));
  }
  EXPECT_TRUE(fs::exists(dir_ / "empty" / "query.sql"));
  EXPECT_TRUE(fs::exists(dir_ / "new" / "query.sql"));
  EXPECT_EQ(ExitCodeOf([&] { Write(input, dir_ / "to-used"); }), 1);
  EXPECT_THAT(Entries(dir_ / "used"), ElementsAre("keep.txt"));
  EXPECT_THAT(Entries(dir_), ElementsAre("empty", "new", "to-empty", "to-new", "to-used", "used"));
}

TEST_F(SqlBundle, PostgreSqlLoaderRefusesAnotherEncodingForRowsThatAreNotUtf8) {
  EXPECT_THAT(Write("result(A)\n\nA(x text)\n\xc3\xbc\n\n", dir_ / "utf8"), ElementsAre());
  // The byte fc alone is not UTF-8, while c3 bc above is one valid character.
  EXPECT_THAT(Write("result(A)\n\nA(x text)\nok\n\xfc\n\n", dir_ / "latin"),
              ElementsAre(HasSubstr("Line 5: table 'A' holds bytes that are not UTF-8")));
  EXPECT_THAT(ReadFile(dir_ / "utf8" / "load-postgresql.sql"),
              HasSubstr("SET client_encoding = 'UTF8';"));
  const std::string latin = ReadFile(dir_ / "latin" / "load-postgresql.sql");
  // A PostgreSQL database in SQL_ASCII stores bytes without checking or converting them, so the
  // script tests for that encoding before it loads such rows.
  EXPECT_THAT(latin, HasSubstr("IF current_setting('server_encoding') <> 'SQL_ASCII' THEN"));
  EXPECT_THAT(latin, HasSubstr("SET client_encoding = 'SQL_ASCII';"));
}

}  // namespace
