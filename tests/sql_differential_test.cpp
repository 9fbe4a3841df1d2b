// Differential test: for random well-formed inputs, the rows that chainjoin
// appends must equal, in order, the rows that SQLite returns for the script
// of chainjoin-sql. Both must also fail alike on the same input.
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

// The bytes of a string literal, NUL bytes included.
template <std::size_t N>
std::string Bytes(const char (&text)[N]) {
  return std::string(text, N - 1);
}

struct Ran {
  int exitCode;
  std::string out;
};

// Runs a shell command; returns its exit code and standard output.
Ran Shell(const std::string& command) {
  Ran ran{-1, ""};
  std::FILE* pipe = popen(command.c_str(), "r");
  if (pipe == nullptr) return ran;
  char buffer[4096];
  for (std::size_t got; (got = std::fread(buffer, 1, sizeof buffer, pipe)) > 0;) {
    ran.out.append(buffer, got);
  }
  const int status = pclose(pipe);
  ran.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : -1;
  return ran;
}

// A random input in the tool's format: few attribute names, so that
// overlaps of 0 to 3 columns and cross products occur; few values, so that
// rows repeat and match; blanks, quotes and empty fields in names and
// values; tables named more than once in the query.
std::string RandomInput(std::mt19937& random) {
  const std::vector<std::string> tableNames = {"A", "B", "My table", " C", "it's"};
  const std::vector<std::string> attributeNames = {"a", "b", "c", "d"};
  const std::vector<std::string> types = {"text", "int", "", "varchar(3)"};
  const std::vector<std::string> values = {"1", "2", "", " x", "o'k", "\"q\""};
  auto pick = [&random](const auto& pool) { return pool[random() % pool.size()]; };
  std::string tables;
  const std::size_t tableCount = 2 + random() % 3;
  for (std::size_t t = 0; t < tableCount; ++t) {
    const std::size_t attributes = 1 + random() % 4;
    tables.append(tableNames[t]).append("(");
    for (std::size_t a = 0; a < attributes; ++a) {
      tables.append(a ? ", " : "").append(pick(attributeNames)).append(" ").append(pick(types));
    }
    tables.append(")\n");
    const std::size_t rows = random() % 9;
    for (std::size_t r = 0; r < rows; ++r) {
      std::string line;
      const std::size_t fields = attributes + (random() % 5 == 0 ? 1 : 0);
      for (std::size_t f = 0; f < fields; ++f) line.append(f ? "," : "").append(pick(values));
      tables.append(line.empty() ? "1" : line).append("\n");
    }
    tables += "\n";
  }
  std::string query = "result(";
  const std::size_t length = 1 + random() % 4;
  for (std::size_t i = 0; i < length; ++i) {
    query.append(i ? "," : "").append(tableNames[random() % tableCount]);
  }
  return query + ")\n\n" + tables;
}

class SqlExport : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_EQ(Shell("sqlite3 -version >/dev/null 2>&1").exitCode, 0)
        << "the sqlite3 shell is needed (apt-get install sqlite3)";
    dir_ = fs::temp_directory_path() / ("chainjoin-sql-" + std::to_string(getpid()));
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }
  fs::path dir_;
};

TEST_F(SqlExport, SqliteReturnsTheToolsRowsInTheToolsOrder) {
  const fs::path input = dir_ / "in.txt", output = dir_ / "out.txt", script = dir_ / "join.sql";
  std::mt19937 random(6);
  int joined = 0;
  for (int seed = 0; seed < 300; ++seed) {
    const std::string text = RandomInput(random);
    std::ofstream(input, std::ios::binary) << text;
    const Ran tool = Shell(std::string(CHAINJOIN_BINARY) + " '" + input.string() + "' '" +
                           output.string() + "' 2>" + (dir_ / "tool.err").string());
    const Ran sql = Shell(std::string(CHAINJOIN_SQL_BINARY) + " '" + input.string() + "' >'" +
                          script.string() + "' 2>" + (dir_ / "sql.err").string());
    ASSERT_EQ(sql.exitCode, tool.exitCode) << text;
    ASSERT_EQ(ReadFile(dir_ / "sql.err"), ReadFile(dir_ / "tool.err")) << text;
    if (tool.exitCode != 0) continue;

    std::string rows = ReadFile(output).substr(text.size() + 1);
    rows.erase(0, rows.find('\n') + 1);  // The result header line.
    const Ran sqlite = Shell("sqlite3 -bail -batch :memory: <'" + script.string() + "'");
    ASSERT_EQ(sqlite.exitCode, 0) << ReadFile(script);
    ASSERT_EQ(sqlite.out, rows) << text << "\n" << ReadFile(script);
    ++joined;
  }
  EXPECT_GT(joined, 100);
}

TEST_F(SqlExport, NamesAndFieldsCannotLeaveTheirQuotes) {
  const fs::path input = dir_ / "in.txt", script = dir_ / "join.sql";
  std::ofstream(input, std::ios::binary) << "result(x\"); DROP TABLE y; --,B)\n\n"
                                            "x\"); DROP TABLE y; --(k\" text\r');--, v int)\n"
                                            "1,'); DELETE FROM \"B\"; --\n\n"
                                            "B(v int, w text)\n'); DELETE FROM \"B\"; --,ok\n";
  ASSERT_EQ(Shell(std::string(CHAINJOIN_SQL_BINARY) + " '" + input.string() + "' >'" +
                  script.string() + "'")
                .exitCode,
            0);
  const Ran sqlite = Shell("sqlite3 -bail -batch :memory: <'" + script.string() + "'");
  EXPECT_EQ(sqlite.exitCode, 0);
  EXPECT_EQ(sqlite.out, "1,'); DELETE FROM \"B\"; --,ok\n");
}

// A NUL byte anywhere in a query table stops the export before its first
// byte, so that a pipe into an engine loads nothing rather than a part.
TEST_F(SqlExport, NulByteIsRefusedWithItsLineBeforeAnyOutput) {
  const fs::path input = dir_ / "in.txt";
  struct Case {
    std::string text;
    std::string message;
  };
  const std::vector<Case> cases = {
      {Bytes("result(A)\n\nA(a text)\nx\0y\n"),
       "Line 4: table 'A' holds a NUL byte, which SQL text cannot hold.\n"},
      {Bytes("result(A,B)\n\nA(a text)\nx\n\nB(a text)\ny\nz\0\n"),
       "Line 8: table 'B' holds a NUL byte, which SQL text cannot hold.\n"},
      {Bytes("result(A,B\0)\n\nA(a text)\nx\n\nB\0(a text)\ny\n"),
       "Line 6: table 'B\\x00' holds a NUL byte, which SQL text cannot hold.\n"}};
  for (const Case& test : cases) {
    std::ofstream(input, std::ios::binary) << test.text;
    const fs::path err = dir_ / "err.txt";
    const Ran sql = Shell(std::string(CHAINJOIN_SQL_BINARY) + " '" + input.string() + "' 2>'" +
                          err.string() + "'");
    EXPECT_EQ(sql.exitCode, 3);
    EXPECT_EQ(sql.out, "");
    EXPECT_EQ(ReadFile(err), test.message);
  }
}

TEST_F(SqlExport, FailedStandardOutputExitsWithCode4) {
  const fs::path input = dir_ / "in.txt";
  std::ofstream(input, std::ios::binary) << "result(A)\n\nA(a text)\nx\n";
  const Ran sql =
      Shell(std::string(CHAINJOIN_SQL_BINARY) + " '" + input.string() + "' 2>&1 >/dev/full");
  EXPECT_EQ(sql.exitCode, 4);
  EXPECT_EQ(sql.out, "Error while writing standard output.\n");
}

// The ClickHouse loader starts a few inserts at a time, not one a data
// file, hands each of the first table's files to one shard in turn and every
// looked-up table's files to every shard: a client that stands in for
// clickhouse-client notes how many of its inserts run at once and where each
// file's rows go.
TEST_F(SqlExport, TheClickHouseLoaderSharesTheFirstTableAndCopiesTheRest) {
  const fs::path input = dir_ / "in.txt", bundle = dir_ / "bundle", client = dir_ / "client";
  std::string text = "result(A,B)\n\nA(a text)\n";
  for (int i = 0; i < 300; ++i) text.append(std::to_string(i % 10)).append("\n");
  text.append("\nB(a text, b text)\n");
  for (int i = 0; i < 10; ++i) text.append(std::to_string(i)).append(",b\n");
  std::ofstream(input, std::ios::binary) << text << "\n";
  ASSERT_EQ(Shell(std::string(CHAINJOIN_SQL_BINARY) + " --bundle '" + bundle.string() +
                  "' --parts 24 '" + input.string() + "' 2>/dev/null")
                .exitCode,
            0);
  // Each insert marks itself running, counts the marks, and notes each of
  // its rows with its port and table ("--port P ... INSERT INTO T ...").
  std::ofstream(client) << "#!/bin/sh\n"
                           "case \"$*\" in\n"
                           "  *system.clusters*) echo 3; exit 0 ;;\n"
                           "  *INSERT*) ;;\n"
                           "  *) cat >/dev/null; exit 0 ;;\n"
                           "esac\n"
                           "d=" +
                               dir_.string() +
                               "\n"
                               "touch \"$d/run.$$\"\n"
                               "ls \"$d\" | grep -c '^run\\.' >>\"$d/counts\"\n"
                               "where=\"$4 $(echo \"$9\" | cut -d' ' -f3)\"\n"
                               "sed \"s/^/$where /\" >>\"$d/rows\"\n"
                               "sleep 0.2\n"
                               "rm \"$d/run.$$\"\n";
  fs::permissions(client, fs::perms::owner_all);
  const std::string load = "cd '" + bundle.string() + "' && CLICKHOUSE_CLIENT='" + client.string() +
                           "' sh load-clickhouse.sh --database db ";
  ASSERT_EQ(Shell(load + "127.0.0.1:1 127.0.0.1:2 127.0.0.1:3").exitCode, 0);
  std::istringstream counts(ReadFile(dir_ / "counts"));
  int inserts = 0;
  int most = 0;
  for (int running; counts >> running; ++inserts) most = std::max(most, running);
  EXPECT_EQ(inserts, 24 + 3 * 10);
  EXPECT_GE(most, 2);
  EXPECT_LE(most, 4);
  std::map<std::string, int> rows;  // "port table" -> rows.
  std::istringstream noted(ReadFile(dir_ / "rows"));
  for (std::string port, table, row; noted >> port >> table >> row;) ++rows[port + " " + table];
  // The share files hold 12 or 13 consecutive rows each.
  int shared = 0;
  for (const char* port : {"1", "2", "3"}) {
    EXPECT_NEAR(rows[std::string(port) + " chainjoin_share"], 100, 8) << port;
    EXPECT_EQ(rows[std::string(port) + " chainjoin_local_2"], 10) << port;
    shared += rows[std::string(port) + " chainjoin_share"];
  }
  EXPECT_EQ(shared, 300);
  EXPECT_EQ(rows.size(), 6u);
  // Fewer addresses than the cluster has shards, or a database's name that
  // is not a plain word, load nothing.
  EXPECT_EQ(Shell(load + "127.0.0.1:1 127.0.0.1:2 2>/dev/null").exitCode, 1);
  EXPECT_EQ(Shell("cd '" + bundle.string() + "' && CLICKHOUSE_CLIENT='" + client.string() +
                  "' sh load-clickhouse.sh --database 'a;b' 127.0.0.1:1 2>/dev/null")
                .exitCode,
            2);
  const std::string after = ReadFile(dir_ / "counts");
  EXPECT_EQ(std::count(after.begin(), after.end(), '\n'), inserts);
}

// An empty bundle folder would be the current one, whatever it holds: it
// is refused as a folder in use is, and nothing is written.
TEST_F(SqlExport, AnEmptyBundleFolderIsRefused) {
  const fs::path input = dir_ / "in.txt";
  std::ofstream(input, std::ios::binary) << "result(A)\n\nA(a text)\nx\n";
  const Ran sql =
      Shell("cd '" + dir_.string() + "' && " + CHAINJOIN_SQL_BINARY + " --bundle '' in.txt 2>&1");
  EXPECT_EQ(sql.exitCode, 1);
  EXPECT_EQ(sql.out, "The bundle folder must be new or empty.\n");
  EXPECT_EQ(std::distance(fs::directory_iterator(dir_), fs::directory_iterator()), 1);
}

}  // namespace
