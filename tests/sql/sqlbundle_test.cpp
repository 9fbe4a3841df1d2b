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
#include "reference.h"

namespace {

namespace fs = std::filesystem;
using ::testing::ElementsAre;
using ::testing::HasSubstr;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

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
    dir_ = fs::temp_directory_path() / ("chainjoin-bundle-" + std::to_string(getpid()));
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqlBundle, DataFilesQuoteEveryFieldAndPassEveryByte) {
  const Input input(
      "result(T)\n\nT(a text, b text)\n"
      "x,\"q\"\"\n"
      "\xff\r,,rest,more\n"
      "'\\,\n\n");
  WriteSqlBundle(input.plan(), dir_ / "b", 1);
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1.csv"),
            "1,\"x\",\"\"\"q\"\"\"\"\",\"\"\n"
            "2,\"\xff\r\",\"\",\",rest,more\"\n"
            "3,\"'\\\",\"\",\"\"\n");
  for (const char* file :
       {"schema.sql", "query.sql", "query-nested.sql", "query-clickhouse.sql", "load-sqlite.sql",
        "load-duckdb.sql", "load-postgresql.sql", "load-clickhouse.sql", "load-clickhouse.sh"}) {
    EXPECT_FALSE(ReadFile(dir_ / "b" / file).empty()) << file;
  }
}

TEST_F(SqlBundle, PartsHoldConsecutiveRowsAndEmptyOnesAreLeftOut) {
  const Input input("result(A,B)\n\nA(x text)\n1\n2\n3\n4\n5\n\nB(x text)\n1\n2\n\n");
  WriteSqlBundle(input.plan(), dir_ / "b", 3);
  std::vector<std::string> files;
  for (const auto& entry : fs::directory_iterator(dir_ / "b" / "data")) {
    files.push_back(entry.path().filename().string());
  }
  std::sort(files.begin(), files.end());
  EXPECT_THAT(files, ElementsAre("1-1.csv", "1-2.csv", "1-3.csv", "2-1.csv", "2-2.csv"));
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1-2.csv"), "3,\"3\",\"\"\n4,\"4\",\"\"\n");
  const std::string sqlite = ReadFile(dir_ / "b" / "load-sqlite.sql");
  EXPECT_THAT(sqlite, HasSubstr(".import --csv data/1-3.csv \"A\"\n"));
  EXPECT_THAT(sqlite, ::testing::Not(HasSubstr("2-3.csv")));
  EXPECT_THAT(ReadFile(dir_ / "b" / "load-clickhouse.sh"),
              HasSubstr("load chainjoin_local_2 data/2-2.csv \"$@\"\n"));
}

TEST_F(SqlBundle, NestedQueriesAreLeftOutPastAThousandTables) {
  for (int tables : {1000, 1001}) {
    std::string query = "result(A";
    for (int i = 1; i < tables; ++i) query.append(",A");
    const fs::path folder = dir_ / std::to_string(tables);
    WriteSqlBundle(Input(query + ")\n\nA(x text)\n1\n\n").plan(), folder, 1);
    EXPECT_TRUE(fs::exists(folder / "query.sql"));
    EXPECT_EQ(fs::exists(folder / "query-nested.sql"), tables == 1000);
    EXPECT_EQ(fs::exists(folder / "query-clickhouse.sql"), tables == 1000);
  }
}

TEST_F(SqlBundle, RefusesAFolderInUseAndWritesNothingForANul) {
  const Input input("result(A)\n\nA(x text)\n1\n\n");
  fs::create_directories(dir_ / "used");
  std::ofstream(dir_ / "used" / "keep.txt") << "mine";
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), dir_ / "used", 1); }), 1);
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_ / "used"), fs::directory_iterator()), 1);
  fs::create_directories(dir_ / "empty");
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), dir_ / "empty", 1); }), 0);

  const Input nul(std::string("result(A)\n\nA(x text)\n1\n\0\n\n", 26));
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(nul.plan(), dir_ / "nul", 1); }), 3);
  EXPECT_FALSE(fs::exists(dir_ / "nul"));
  EXPECT_EQ(ExitCodeOf([&] { WriteSqlBundle(input.plan(), "/dev/null/b", 1); }), 4);
}

TEST_F(SqlBundle, PostgreSqlLoaderRefusesAnotherEncodingForRowsThatAreNotUtf8) {
  WriteSqlBundle(Input("result(A)\n\nA(x text)\n\xc3\xbc\n\n").plan(), dir_ / "utf8", 1);
  WriteSqlBundle(Input("result(A)\n\nA(x text)\n\xfc\n\n").plan(), dir_ / "latin", 1);
  EXPECT_THAT(ReadFile(dir_ / "utf8" / "load-postgresql.sql"),
              HasSubstr("SET client_encoding = 'UTF8';"));
  const std::string latin = ReadFile(dir_ / "latin" / "load-postgresql.sql");
  EXPECT_THAT(latin, HasSubstr("IF current_setting('server_encoding') <> 'SQL_ASCII' THEN"));
  EXPECT_THAT(latin, HasSubstr("SET client_encoding = 'SQL_ASCII';"));
}

}  // namespace
