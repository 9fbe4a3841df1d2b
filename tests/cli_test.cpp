// Runs the built tool as a process and checks exit codes, messages and the
// files it leaves, on the paths that fixtures alone cannot reach: wrong
// parameter counts, failing copies, links, full devices and size limits.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <sched.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <random>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

// Sanitizers, and the emulator a cross build runs under, reserve far more
// address space than any limit a test sets, and take memory of their own.
#if defined(CHAINJOIN_SANITIZED) || defined(CHAINJOIN_EMULATED)
#define CHAINJOIN_NO_ADDRESS_LIMIT
#endif

namespace {

namespace fs = std::filesystem;

// The emulator and its options that a cross build's programs run under,
// word by word; none in a native build.
std::vector<std::string> EmulatorWords() {
  std::istringstream words(CHAINJOIN_EMULATOR);
  std::vector<std::string> split;
  for (std::string word; words >> word;) split.push_back(word);
  return split;
}

struct Outcome {
  int exitCode = -1;
  std::string out;
  std::string err;
};

struct Limits {
  rlim_t fileSize = RLIM_INFINITY;
  rlim_t addressSpace = RLIM_INFINITY;
  rlim_t cpuSeconds = RLIM_INFINITY;
  std::map<std::string, std::string> environment;
  // Where standard output goes, appended to, instead of a capture file;
  // empty to capture it, "-" to close it.
  std::string standardOutput;
  // Where standard error goes, appended to, instead of a capture file;
  // empty to capture it.
  std::string standardError;
  // Called with the process's id while it runs.
  std::function<void(pid_t)> whileRunning;
  // Standard error goes to a pseudo-terminal, whose output is captured;
  // standard output too when `standardOutput` is "terminal".
  bool errorOnTerminal = false;
  // A control group's folder that the process joins before it starts.
  std::string controlGroup;
  // The processors it may run on: the first this many of the test's; all
  // when 0.
  int processors = 0;
};

std::string ReadFile(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream content;
  content << in.rdbuf();
  return content.str();
}

void WriteFile(const fs::path& path, const std::string& content) {
  std::ofstream(path, std::ios::binary) << content;
}

// Leaves the calling process the first `count` of the processors it may
// run on, or all of them where it has fewer.
void KeepFirstProcessors(int count) {
  cpu_set_t allowed;
  if (sched_getaffinity(0, sizeof allowed, &allowed) != 0) return;
  cpu_set_t kept;
  CPU_ZERO(&kept);
  for (int cpu = 0, left = count; cpu < CPU_SETSIZE && left > 0; ++cpu) {
    if (CPU_ISSET(cpu, &allowed)) {
      CPU_SET(cpu, &kept);
      --left;
    }
  }
  sched_setaffinity(0, sizeof kept, &kept);
}

class ChainjoinProcess : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = fs::temp_directory_path() /
           ("chainjoin-cli-" + std::to_string(getpid()) + "-" +
            ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Runs `program` in the test's directory with `args` after its own name.
  Outcome run(const std::vector<std::string>& args, const Limits& limits = {},
              const char* program = CHAINJOIN_BINARY) {
    const fs::path out = dir_ / ".stdout", err = dir_ / ".stderr";
    const int terminal = limits.errorOnTerminal ? posix_openpt(O_RDWR | O_NOCTTY) : -1;
    if (terminal >= 0 && (grantpt(terminal) != 0 || unlockpt(terminal) != 0)) return {};
    pid_t child = fork();
    if (child == 0) {
      if (chdir(dir_.c_str()) != 0) _exit(127);
      int outFd = limits.standardOutput.empty()
                      ? open(out.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                      : open(limits.standardOutput.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      int errFd = limits.standardError.empty()
                      ? open(err.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644)
                      : open(limits.standardError.c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
      if (terminal >= 0) {
        setsid();
        errFd = open(ptsname(terminal), O_RDWR);
        if (limits.standardOutput == "terminal") outFd = errFd;
      }
      dup2(outFd, 1);
      if (limits.standardOutput == "-") close(1);
      dup2(errFd, 2);
      // A tool that hangs is ended rather than the test; the bound leaves
      // room for sanitized builds, which run large inputs many times slower.
      alarm(300);
      rlimit fileSize{limits.fileSize, limits.fileSize};
      setrlimit(RLIMIT_FSIZE, &fileSize);
      rlimit addressSpace{limits.addressSpace, limits.addressSpace};
      setrlimit(RLIMIT_AS, &addressSpace);
      rlimit cpu{limits.cpuSeconds, limits.cpuSeconds};
      setrlimit(RLIMIT_CPU, &cpu);
      rlimit core{0, 0};  // A signal that dumps core leaves none here.
      setrlimit(RLIMIT_CORE, &core);
      for (const auto& [name, value] : limits.environment) {
        setenv(name.c_str(), value.c_str(), 1);
      }
      if (!limits.controlGroup.empty()) {
        std::ofstream(limits.controlGroup + "/cgroup.procs") << getpid() << std::flush;
      }
      if (limits.processors > 0) KeepFirstProcessors(limits.processors);
      std::vector<std::string> words = EmulatorWords();
      words.push_back(program);
      words.insert(words.end(), args.begin(), args.end());
      std::vector<char*> argv;
      for (std::string& word : words) argv.push_back(word.data());
      argv.push_back(nullptr);
      execvp(argv[0], argv.data());
      _exit(127);
    }
    if (limits.whileRunning) limits.whileRunning(child);
    int status = 0;
    waitpid(child, &status, 0);
    Outcome outcome;
    outcome.exitCode = WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
    if (limits.standardOutput.empty()) outcome.out = ReadFile(out);
    outcome.err = ReadFile(err);
    if (terminal >= 0) {
      // What the terminal holds; a read fails once it is drained and closed.
      char bytes[4096];
      for (ssize_t got; (got = read(terminal, bytes, sizeof(bytes))) > 0;) {
        outcome.err.append(bytes, static_cast<std::size_t>(got));
      }
      close(terminal);
    }
    fs::remove(out);
    fs::remove(err);
    return outcome;
  }

  // Files in the test's directory, apart from the captured streams.
  std::vector<std::string> files() const {
    std::vector<std::string> names;
    for (const auto& entry : fs::directory_iterator(dir_)) {
      names.push_back(entry.path().filename().string());
    }
    return names;
  }

  fs::path dir_;
};

// A failed run: its exit code, one message line, nothing on standard output.
void ExpectFailure(const Outcome& outcome, int exitCode, const std::string& message) {
  EXPECT_EQ(outcome.exitCode, exitCode);
  EXPECT_EQ(outcome.err, message + "\n");
  EXPECT_EQ(outcome.out, "");
}

// What a run's whileRunning does to feed it `input` through the FIFO
// `fifo`: writes it whole, or as much as the run reads before it ends.
std::function<void(pid_t)> Feeds(const fs::path& fifo, const std::string& input) {
  return [fifo, &input](pid_t) {
    const auto previous = signal(SIGPIPE, SIG_IGN);
    std::ofstream(fifo, std::ios::binary) << input;
    signal(SIGPIPE, previous);
  };
}

// Checks one run of a sweep of memory limits taken from the smallest up,
// whose output went to `output`: a completed run gives `free`, and sets
// `completedAt` to `megabytes` if it is the first; a failed one exits 5
// leaving the copy of `input` and the line end, and completes none before.
void ExpectSweptRun(const Outcome& outcome, const fs::path& output, const std::string& input,
                    const std::string& free, std::uint64_t megabytes, std::uint64_t& completedAt) {
  if (outcome.exitCode == 0) {
    EXPECT_TRUE(ReadFile(output) == free);
    if (completedAt == 0) completedAt = megabytes;
    return;
  }
  ExpectFailure(outcome, 5, "Not enough memory to hold this input.");
  EXPECT_TRUE(ReadFile(output) == input + "\n");
  EXPECT_EQ(completedAt, 0u) << "completed at " << completedAt << " MB";
}

const std::string kInput =
    "result(A,B)\n\nA(a text, k text)\n1,x\n2,y\n\nB(k text, v text)\nx,p\nx,q\n";
// An input whose query names a table that is not there.
const std::string kBadQueryInput = "result(A,Z)\n\nA(a text)\n1\n";
const std::string kAppended = "\nresult(a text, k text, v text)\n1,x,p\n1,x,q\n";

TEST_F(ChainjoinProcess, CompletedRunPrintsDoneAndAppendsTheResult) {
  WriteFile(dir_ / "in.txt", kInput);
  Outcome outcome = run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "Done.\n");
  EXPECT_EQ(outcome.err, "");
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), kInput + kAppended);
}

// A pipe tells no size and is not copied by the kernel: its bytes are read
// to its end, then copied and joined as a file's are.
TEST_F(ChainjoinProcess, InputFromAPipeIsReadCopiedAndJoined) {
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  pid_t writer = fork();
  if (writer == 0) {
    std::ofstream(fifo, std::ios::binary) << kInput;
    _exit(0);
  }
  Outcome outcome = run({"in.fifo", "out.txt"});
  waitpid(writer, nullptr, 0);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), kInput + kAppended);
}

// A reader that opens the output FIFO once gets the copy, the line end and
// the result before the end of its input, and the tool does not wait for a
// second reader.
TEST_F(ChainjoinProcess, OutputToAFifoArrivesThroughOneOpen) {
  // Many short rows: the copy is through long before the rows are read.
  std::string input = "result(A,B)\n\nA(a text, k text)\n";
  std::string result = "\nresult(a text, k text, v text)\n";
  for (int i = 0; i < 1000000; ++i) input.append(i % 1000 == 0 ? "1,x\n" : "2,y\n");
  for (int i = 0; i < 1000; ++i) result.append("1,x,p\n");
  input += "\nB(k text, v text)\nx,p\n";
  WriteFile(dir_ / "in.txt", input);
  const fs::path fifo = dir_ / "out.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (int round = 0; round < 5; ++round) {
    pid_t reader = fork();
    if (reader == 0) {
      std::ifstream in(fifo, std::ios::binary);
      std::ofstream(dir_ / "read.txt", std::ios::binary) << in.rdbuf();
      _exit(0);
    }
    Outcome outcome = run({"in.txt", "out.fifo"});
    waitpid(reader, nullptr, 0);
    ASSERT_EQ(outcome.exitCode, 0) << outcome.err;
    ASSERT_TRUE(ReadFile(dir_ / "read.txt") == input + result) << "round " << round;
  }
}

TEST_F(ChainjoinProcess, WrongParameterCountTouchesNoFile) {
  for (const auto& args :
       std::vector<std::vector<std::string>>{{}, {"in.txt"}, {"in.txt", "out.txt", "extra.txt"}}) {
    Outcome outcome = run(args);
    ExpectFailure(outcome, 1, "You must give 2 parameters.");
    EXPECT_TRUE(files().empty());
  }
}

// Both programs answer --help and --version given alone, and only then; any
// other arguments, those words among them, mean what they always have.
TEST_F(ChainjoinProcess, HelpAndVersionAloneAreAnswered) {
  struct Case {
    const char* program;
    std::vector<std::string> args;
    int exitCode;
    std::string out;  // Its start, for help.
    std::string err;
  };
  const std::string version = CHAINJOIN_EXPECTED_VERSION;
  const std::vector<Case> cases = {
      {CHAINJOIN_BINARY, {"--help"}, 0, "Usage: chainjoin INPUT OUTPUT\n", ""},
      {CHAINJOIN_BINARY, {"--version"}, 0, "chainjoin " + version + "\n", ""},
      {CHAINJOIN_BINARY, {"--help", "--version", "x"}, 1, "", "You must give 2 parameters.\n"},
      {CHAINJOIN_BINARY, {"-h"}, 1, "", "You must give 2 parameters.\n"},
      {CHAINJOIN_SQL_BINARY, {"--help"}, 0, "Usage: chainjoin-sql INPUT\n", ""},
      {CHAINJOIN_SQL_BINARY, {"--version"}, 0, "chainjoin-sql " + version + "\n", ""},
      {CHAINJOIN_SQL_BINARY, {"--help", "x"}, 1, "", "You must give 1 parameter.\n"},
      {CHAINJOIN_SQL_BINARY, {"-V"}, 1, "", "Error while reading input file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.program) + " " + c.args[0]);
    Outcome outcome = run(c.args, {}, c.program);
    EXPECT_EQ(outcome.exitCode, c.exitCode);
    EXPECT_EQ(outcome.out.substr(0, c.out.size()), c.out);
    EXPECT_EQ(outcome.err, c.err);
    EXPECT_TRUE(files().empty());
  }
  Limits full;
  full.standardOutput = "/dev/full";
  ExpectFailure(run({"--help"}, full), 4, "Error while writing standard output.");
}

TEST_F(ChainjoinProcess, SqlExportTakesAScriptOrABundleAndNothingElse) {
  WriteFile(dir_ / "in.txt", kInput);
  const std::string bundleUsage =
      "Give --bundle FOLDER INPUT, or --bundle FOLDER --parts N INPUT with N from 1 to 1000.\n";
  struct Case {
    std::vector<std::string> args;
    int exitCode;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"--bundle"}, 1, "Error while reading input file.\n"},  // A file of that name.
      {{"in.txt", "b"}, 1, "You must give 1 parameter.\n"},
      {{"--bundle", "b"}, 1, bundleUsage},
      {{"--bundle", "b", "--parts", "0", "in.txt"}, 1, bundleUsage},
      {{"--bundle", "b", "--parts", "1001", "in.txt"}, 1, bundleUsage},
      {{"--bundle", "b", "--parts", "2x", "in.txt"}, 1, bundleUsage},
      {{"--bundle", "b", "--part", "2", "in.txt"}, 1, bundleUsage},
      {{"--bundle", "b", "in.txt", "--parts", "2"}, 1, bundleUsage},
      {{"--bundle", "b", "missing.txt"}, 1, "Error while reading input file.\n"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args.back());
    ExpectFailure(run(c.args, {}, CHAINJOIN_SQL_BINARY), c.exitCode,
                  c.err.substr(0, c.err.size() - 1));
    EXPECT_FALSE(fs::exists(dir_ / "b"));
  }
  const Outcome made =
      run({"--bundle", "b", "--parts", "1000", "in.txt"}, {}, CHAINJOIN_SQL_BINARY);
  EXPECT_EQ(made.exitCode, 0);
  EXPECT_EQ(made.out + made.err, "");
  EXPECT_EQ(ReadFile(dir_ / "b" / "data" / "1-2.csv"), "2,\"2\",\"y\",\"\"\n");
  EXPECT_FALSE(fs::exists(dir_ / "b" / "data" / "1-3.csv"));
  ExpectFailure(run({"--bundle", "b", "in.txt"}, {}, CHAINJOIN_SQL_BINARY), 1,
                "The bundle folder must be new or empty.");
  Limits small;
  small.fileSize = 64;
  ExpectFailure(run({"--bundle", "c", "in.txt"}, small, CHAINJOIN_SQL_BINARY), 4,
                "Error while writing the bundle.");
  EXPECT_THAT(files(), ::testing::UnorderedElementsAre("in.txt", "b"));
}

TEST_F(ChainjoinProcess, MissingInputEmptiesAnExistingOutput) {
  WriteFile(dir_ / "out.txt", "old content");
  Outcome outcome = run({"missing.txt", "out.txt"});
  ExpectFailure(outcome, 1, "Error while copiing input file.");
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), "");
}

TEST_F(ChainjoinProcess, OutputInAMissingDirectoryFailsTheCopy) {
  WriteFile(dir_ / "in.txt", kInput);
  Outcome outcome = run({"in.txt", "no-such-dir/out.txt"});
  ExpectFailure(outcome, 1, "Error while copiing input file.");
  EXPECT_EQ(ReadFile(dir_ / "in.txt"), kInput);
}

// The copy's failure comes before the query's.
TEST_F(ChainjoinProcess, FullDeviceFailsTheCopy) {
  for (const std::string& input : {kInput, kBadQueryInput}) {
    WriteFile(dir_ / "in.txt", input);
    Outcome outcome = run({"in.txt", "/dev/full"});
    ExpectFailure(outcome, 1, "Error while copiing input file.");
  }
}

TEST_F(ChainjoinProcess, SameFileUnderAnyNameIsRefusedAndLeftIntact) {
  WriteFile(dir_ / "in.txt", kInput);
  fs::create_directory(dir_ / "sub");
  fs::create_symlink("in.txt", dir_ / "symlink.txt");
  fs::create_hard_link(dir_ / "in.txt", dir_ / "hardlink.txt");
  const std::vector<std::string> outputs = {"in.txt",        "./in.txt",
                                            "sub/../in.txt", "symlink.txt",
                                            "hardlink.txt",  (dir_ / "in.txt").string()};
  for (const std::string& output : outputs) {
    Outcome outcome = run({"in.txt", output});
    SCOPED_TRACE(output);
    ExpectFailure(outcome, 1, "Input and output must be different files.");
    EXPECT_EQ(ReadFile(dir_ / "in.txt"), kInput) << output;
  }
}

TEST_F(ChainjoinProcess, AppendFailureAfterTheCopyExitsWithCode4) {
  // The limit lets the copy through; the line end, header or rows then fail.
  // The file-size signal is left at its default, as a shell's limit leaves
  // it.
  WriteFile(dir_ / "in.txt", kInput);
  for (rlim_t extra : {0, 10, 40}) {
    Limits limits;
    limits.fileSize = kInput.size() + extra;
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    SCOPED_TRACE(extra);
    ExpectFailure(outcome, 4, "Error while writing the output file.");
    EXPECT_EQ(ReadFile(dir_ / "out.txt").substr(0, kInput.size()), kInput);
  }
}

TEST_F(ChainjoinProcess, CopyBeyondAFileSizeLimitFailsTheCopy) {
  WriteFile(dir_ / "in.txt", kInput);
  Limits limits;
  limits.fileSize = kInput.size() / 2;
  Outcome outcome = run({"in.txt", "out.txt"}, limits);
  ExpectFailure(outcome, 1, "Error while copiing input file.");
  EXPECT_EQ(ReadFile(dir_ / "out.txt"), kInput.substr(0, kInput.size() / 2));
}

// Standard output named as the output file, under either name: "Done."
// would overwrite the output's first bytes, so nothing is written.
TEST_F(ChainjoinProcess, StandardOutputThatIsTheOutputFileIsRefused) {
  WriteFile(dir_ / "in.txt", kInput);
  for (const std::string output : {"out.txt", "/dev/stdout"}) {
    WriteFile(dir_ / "out.txt", "old content");
    Limits limits;
    limits.standardOutput = (dir_ / "out.txt").string();
    Outcome outcome = run({"in.txt", output}, limits);
    SCOPED_TRACE(output);
    ExpectFailure(outcome, 1, "Standard output and the output file must be different files.");
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), "old content");
  }
}

// Standard error appended to the output file: a message would land in the
// copy, so the run is refused, the output file left as it was but for that
// message at its end.
TEST_F(ChainjoinProcess, StandardErrorThatIsTheOutputFileIsRefused) {
  WriteFile(dir_ / "in.txt", kBadQueryInput);
  WriteFile(dir_ / "out.txt", "old content\n");
  Limits limits;
  limits.standardError = (dir_ / "out.txt").string();
  const Outcome outcome = run({"in.txt", "out.txt"}, limits);
  EXPECT_EQ(outcome.exitCode, 1);
  EXPECT_EQ(ReadFile(dir_ / "out.txt"),
            "old content\nStandard error and the output file must be different files.\n");
}

// A run whose "Done." cannot be written did not end well.
TEST_F(ChainjoinProcess, FailureToPrintDoneExitsWithCode4) {
  WriteFile(dir_ / "in.txt", kInput);
  for (const std::string standardOutput : {"/dev/full", "-"}) {
    Limits limits;
    limits.standardOutput = standardOutput;
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    SCOPED_TRACE(standardOutput);
    ExpectFailure(outcome, 4, "Error while writing standard output.");
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), kInput + kAppended);
  }
}

TEST_F(ChainjoinProcess, AppendFailureDuringAParallelJoinExitsWithCode4) {
  // A cross product of 3000 x 3000 rows, about 100 MB of result, shared by
  // the workers; the file-size limit stops it some megabytes in.
  std::string input = "result(A,B)\n\nA(a text)\n";
  for (int i = 0; i < 3000; ++i) input.append("left").append(std::to_string(i)).append("\n");
  input += "\nB(b text)\n";
  for (int i = 0; i < 3000; ++i) input.append("right").append(std::to_string(i)).append("\n");
  WriteFile(dir_ / "in.txt", input);
  Limits limits;
  limits.fileSize = input.size() + (5 << 20);
  Outcome outcome = run({"in.txt", "out.txt"}, limits);
  ExpectFailure(outcome, 4, "Error while writing the output file.");
  const std::string output = ReadFile(dir_ / "out.txt");
  EXPECT_EQ(output.substr(0, input.size() + 1), input + "\n");
  EXPECT_EQ(output.substr(input.size() + 1, 30), "result(a text, b text)\nleft0,r");
}

TEST_F(ChainjoinProcess, AQueryOfManyTablesNeedsLittleMemoryForEach) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  // 100,000 query tables of 300 rows, each row pairing with itself, within
  // an address space of 512 MB: each query table may take a few kilobytes
  // at most, however many rows the levels of a batch could hold. With 100
  // rows, too few to share among two workers, the work is cut below the
  // first table, where the partial rows cannot each be followed down the
  // whole chain.
  for (const int count : {300, 100}) {
    std::string input = "result(R";
    for (int i = 1; i < 100000; ++i) input += ",R";
    input += ")\n\nR(a int, b int)\n";
    std::string rows;
    for (int i = 0; i < count; ++i) rows.append(std::to_string(i)).append(",x\n");
    input += rows;
    WriteFile(dir_ / "in.txt", input);
    Limits limits;
    limits.addressSpace = rlim_t{512} << 20;
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    EXPECT_EQ(outcome.exitCode, 0) << count << " rows: " << outcome.err;
    EXPECT_TRUE(ReadFile(dir_ / "out.txt") == input + "\nresult(a int, b int)\n" + rows)
        << count << " rows";
  }
}

// 20 MB of 1-byte rows, 5 million of them with one key, which the join
// through temporary files cannot cut apart: under 64 MB of address space
// the input is held but not indexed, under 16 MB not even held, and neither
// way do that key's rows fit. The copy and the line end are written either
// way.
TEST_F(ChainjoinProcess, InputBeyondTheMemoryLimitExitsWithCode5) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  std::string input = "result(A,B)\n\nA(k text)\n1\n\nB(k text)\n";
  for (int i = 0; i < 5000000; ++i) input.append("1\n2\n");
  WriteFile(dir_ / "in.txt", input);
  for (const rlim_t megabytes : {64, 16}) {
    Limits limits;
    limits.addressSpace = megabytes << 20;
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    SCOPED_TRACE(megabytes);
    ExpectFailure(outcome, 5, "Not enough memory to hold this input.");
    EXPECT_TRUE(ReadFile(dir_ / "out.txt") == input + "\n");
  }
}

// A 3-table chain of about 14 MB. Under 24 MB of address space it is
// larger than what is left for an input held in memory and is joined
// straight through temporary files; under 40 MB it is held, its indexes do
// not fit, and it is joined through temporary files once copied; under
// 44 MB it is joined in memory with no room for a second worker's rows.
// Every way the run gives the bytes of the run without a limit, and no
// temporary file is left however the run ends. B's keys are `spread` apart: at 1, every
// row of A meets about 33 rows of B.
std::string ChainLargerThanItsLimit(int spread = 7) {
  std::string input = "result(A,B,C)\n\nA(a text, k text)\n";
  for (int i = 0; i < 400000; ++i) {
    input.append(std::to_string(i)).append(",").append(std::to_string(i % 9973)).append("\n");
  }
  input += "\nB(k text, m text)\n";
  for (int i = 0; i < 400000; ++i) {
    input.append(std::to_string(i % 12000 * spread))
        .append(",m")
        .append(std::to_string(i))
        .append("\n");
  }
  input += "\nC(m text, v text)\n";
  for (int i = 0; i < 400000; ++i) {
    input.append("m").append(std::to_string(i * 7 % 400000)).append(",v\n");
  }
  return input;
}

TEST_F(ChainjoinProcess, InputLargerThanTheAddressSpaceIsJoinedThroughTemporaryFiles) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit());
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  // Held or not, indexed or not, rows written on one worker or two: every
  // limit from 20 to 72 MB takes one of those ways.
  for (rlim_t megabytes = 20; megabytes <= 72; megabytes += 4) {
    SCOPED_TRACE(megabytes);
    Limits limits;
    limits.addressSpace = megabytes << 20;
    limits.environment = {{"TMPDIR", temporary.string()}};
    const Outcome outcome = run({"in.txt", "limited.txt"}, limits);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(outcome.out, "Done.\n");
    EXPECT_TRUE(ReadFile(dir_ / "limited.txt") == ReadFile(dir_ / "free.txt"));
    EXPECT_TRUE(fs::is_empty(temporary));
  }
}

// Whatever the address-space limit, a run that completes under a smaller
// one completes under a larger one, from a file or a pipe, on one worker
// or two, and one that runs out of memory leaves the copy and the line end
// only, never some of the result. A 2 MB chain of 3 tables, a match a row,
// once completed at 14 MB and failed at 24 to 28 MB on two workers (every
// thread's stack took 8 MB of the limit), and a 14 MB one failed at 15 MB
// after writing a megabyte of rows. At 7 MB the copy's buffer of 64 KB,
// taken from the heap, was refused after a piped input's copy: the output
// was left empty.
TEST_F(ChainjoinProcess, ALimitAboveOneThatCompletesCompletesToo) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  std::string chain = "result(T0,T1,T2)\n\n";
  for (int t = 0; t < 3; ++t) {
    chain += "T" + std::to_string(t) + "(c" + std::to_string(t) + " text, c" +
             std::to_string(t + 1) + " text)\n";
    for (int i = 0; i < 64000; ++i) chain += std::to_string(i) + "," + std::to_string(i) + "\n";
    chain += "\n";
  }
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  struct Sweep {
    std::string input;
    rlim_t fromMegabytes, toMegabytes;
  };
  for (const Sweep& sweep : {Sweep{chain, 7, 44}, Sweep{ChainLargerThanItsLimit(), 12, 20}}) {
    WriteFile(dir_ / "in.txt", sweep.input);
    ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
    const std::string free = ReadFile(dir_ / "free.txt");
    for (const int processors : {1, 2}) {
      for (const bool piped : {false, true}) {
        std::uint64_t completedAt = 0;
        for (rlim_t megabytes = sweep.fromMegabytes; megabytes <= sweep.toMegabytes; ++megabytes) {
          SCOPED_TRACE(std::to_string(sweep.input.size()) + " bytes, " +
                       std::to_string(processors) +
                       (piped ? " processors, piped, " : " processors, ") +
                       std::to_string(megabytes) + " MB");
          Limits limits;
          limits.addressSpace = megabytes << 20;
          limits.processors = processors;
          limits.environment = {{"TMPDIR", temporary.string()}};
          if (piped) {
            limits.whileRunning = Feeds(fifo, sweep.input);
          }
          const Outcome outcome = run({piped ? "in.fifo" : "in.txt", "out.txt"}, limits);
          EXPECT_TRUE(fs::is_empty(temporary));
          ExpectSweptRun(outcome, dir_ / "out.txt", sweep.input, free, megabytes, completedAt);
        }
        EXPECT_NE(completedAt, 0u);
      }
    }
  }
}

// Joined through temporary files, a cross product of 3,000 rows by 3,000
// whose pairs all die at the next level writes none of its 9 million
// pairs: the temporary files stay within a 64 MB limit on file size,
// which the pairs alone would pass threefold, and the output is that of
// the join in memory. The 25 MB table the query does not name keeps the
// input from being held under 32 MB.
TEST_F(ChainjoinProcess, PartialRowsThatDieTakeNoTemporarySpace) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  std::string input = "result(A,B,C)\n\nPad(x text)\n";
  for (int i = 0; i < 250000; ++i) input.append(std::string(99, 'p')).append("\n");
  for (const char* header : {"\nA(a text)\n", "\nB(b text, c text)\n", "\nC(c text, d text)\n"}) {
    input.append(header);
    for (int i = 0; i < 3000; ++i) {
      const std::string n = std::to_string(i);
      input.append(header[1] == 'A' ? n : header[1] == 'B' ? n + ",k" + n : "z" + n + ",v");
      input.append("\n");
    }
  }
  WriteFile(dir_ / "in.txt", input);
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  Limits limits;
  limits.addressSpace = rlim_t{32} << 20;
  limits.fileSize = rlim_t{64} << 20;
  limits.environment = {{"TMPDIR", temporary.string()}};
  const Outcome outcome = run({"in.txt", "limited.txt"}, limits);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(ReadFile(dir_ / "limited.txt") == ReadFile(dir_ / "free.txt"));
  EXPECT_TRUE(fs::is_empty(temporary));
}

// A memory control group of `bytes` made for a test, below the process's
// own group of version 1's memory controller, or of version 2 where the
// memory controller is there; removed with the object. Empty where the
// machine lets no such group be made, with the reason.
class MemoryGroup {
 public:
  explicit MemoryGroup(std::uint64_t bytes) {
    std::ifstream groups("/proc/self/cgroup");
    std::string v1, v2;
    for (std::string line; std::getline(groups, line);) {
      const std::size_t first = line.find(':'), second = line.find(':', first + 1);
      const std::string controllers = line.substr(first + 1, second - first - 1);
      if (controllers.empty()) v2 = line.substr(second + 1);
      if (("," + controllers + ",").find(",memory,") != std::string::npos) {
        v1 = line.substr(second + 1);
      }
    }
    // Each group of a test process has a name of its own.
    static int made = 0;
    const std::string name =
        "/chainjoin-test-" + std::to_string(getpid()) + "-" + std::to_string(made++);
    if (!v1.empty() && make("/sys/fs/cgroup/memory" + v1 + name, "memory.limit_in_bytes", bytes)) {
      return;
    }
    if (!v2.empty() && make("/sys/fs/cgroup" + v2 + name, "memory.max", bytes)) return;
    reason_ = "no memory control group can be made here";
  }
  MemoryGroup(const MemoryGroup&) = delete;
  MemoryGroup& operator=(const MemoryGroup&) = delete;
  ~MemoryGroup() {
    if (!folder_.empty()) rmdir(folder_.c_str());
  }

  const std::string& folder() const { return folder_; }
  const std::string& reason() const { return reason_; }

 private:
  bool make(const std::string& folder, const char* limit, std::uint64_t bytes) {
    if (mkdir(folder.c_str(), 0755) != 0) return false;
    std::ofstream(folder + "/" + limit) << bytes << std::flush;
    std::ifstream written(folder + "/" + limit);
    std::uint64_t set = 0;
    if (!(written >> set) || set > bytes) {
      rmdir(folder.c_str());
      return false;
    }
    folder_ = folder;
    return true;
  }

  std::string folder_;
  std::string reason_;
};

// In memory control groups of 10 to 20 MB, which the kernel enforces by
// ending the process rather than refusing it memory, a 14 MB chain whose
// join in memory would take more, from a file or piped, is joined within
// the group's limit: never ended by the kernel, no group failing above one
// that completes, each failure exit 5 leaving the copy and the line end,
// each completed run the bytes of a run without a group, and it completes
// from a file at 14 MB and piped at 16 MB. The group is also charged for
// the page cache of the copy and of the temporary files: counted as used,
// it once left the join a budget of nothing and two parts of 13 MB, and
// the kernel ended the run in groups of up to 15 MB from a file and 17 MB
// piped; then the level before was read back through 128 KB a part, and it
// ended the run at 10 MB from a file and 12 MB piped.
TEST_F(ChainjoinProcess, RunsWithinItsControlGroupsMemoryLimit) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators take memory of their own beside the join's";
#endif
  const MemoryGroup probe(std::uint64_t{16} << 20);
  if (probe.folder().empty()) GTEST_SKIP() << probe.reason();
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit());
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  const std::string input = ReadFile(dir_ / "in.txt");
  const std::string free = ReadFile(dir_ / "free.txt");
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  for (const bool piped : {false, true}) {
    std::uint64_t completedAt = 0;
    for (std::uint64_t megabytes = 10; megabytes <= 20; ++megabytes) {
      SCOPED_TRACE(std::to_string(megabytes) + (piped ? " MB, piped" : " MB"));
      const MemoryGroup group(megabytes << 20);
      ASSERT_FALSE(group.folder().empty()) << group.reason();
      Limits limits;
      limits.controlGroup = group.folder();
      limits.environment = {{"TMPDIR", temporary.string()}};
      if (piped) {
        limits.whileRunning = Feeds(fifo, input);
      }
      const Outcome outcome = run({piped ? "in.fifo" : "in.txt", "limited.txt"}, limits);
      EXPECT_TRUE(fs::is_empty(temporary));
      ExpectSweptRun(outcome, dir_ / "limited.txt", input, free, megabytes, completedAt);
    }
    EXPECT_NE(completedAt, 0u);
    EXPECT_LE(completedAt, piped ? 16u : 14u);
  }
}

// A row longer than the memory the run may use, in a file or a pipe, under
// an address-space limit or in a memory control group, is joined through
// temporary files and written out a block at a time: the bytes of a run
// without a limit. Before, the scan and the join held every such line
// whole, and an input of 150 MB whose result row is 72 MB exited 5 under
// 250 MB.
TEST_F(ChainjoinProcess, ARowLongerThanTheMemoryLimitIsJoinedWithinIt) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  const std::string input = "result(A,B)\n\nA(a text, k text)\nsmall,k1\n" +
                            std::string(32 << 20, 'a') + ",k1\n\nB(k text, v text)\nk1," +
                            std::string(20 << 20, 'v') + "\nk1,x\n";
  WriteFile(dir_ / "in.txt", input);
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  const MemoryGroup group(std::uint64_t{16} << 20);
  for (const bool inGroup : {false, true}) {
    if (inGroup && group.folder().empty()) {
      std::cout << "not tried in a memory group: " << group.reason() << "\n";
      continue;
    }
    for (const bool piped : {false, true}) {
      SCOPED_TRACE(std::string(inGroup ? "in a group" : "under an address-space limit") +
                   (piped ? ", piped" : ", from a file"));
      Limits limits;
      limits.environment = {{"TMPDIR", temporary.string()}};
      if (inGroup) {
        limits.controlGroup = group.folder();
      } else {
        limits.addressSpace = std::uint64_t{24} << 20;
      }
      if (piped) {
        limits.whileRunning = Feeds(fifo, input);
      }
      const Outcome outcome = run({piped ? "in.fifo" : "in.txt", "limited.txt"}, limits);
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      EXPECT_TRUE(ReadFile(dir_ / "limited.txt") == ReadFile(dir_ / "free.txt"));
      EXPECT_TRUE(fs::is_empty(temporary));
    }
  }
}

// A first-table row whose probe alone is 4 MB, beside a row longer than
// the limit, is joined through temporary files within 24 MB: the walk
// holds such a row once, its probe within it, and gives the memory back
// after the row's batch.
TEST_F(ChainjoinProcess, ARowWhoseProbeIsMegabytesLongIsJoinedWithinTheLimit) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  WriteFile(dir_ / "in.txt", "result(A,B)\n\nA(a text, k text)\n" + std::string(32 << 20, 'a') +
                                 ",k1\nkey," + std::string(4 << 20, 'k') +
                                 "\nkey,k1\n\nB(k text, v text)\nk1,v\n");
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  Limits limits;
  limits.environment = {{"TMPDIR", temporary.string()}};
  limits.addressSpace = std::uint64_t{24} << 20;
  const Outcome outcome = run({"in.txt", "limited.txt"}, limits);
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  EXPECT_TRUE(ReadFile(dir_ / "limited.txt") == ReadFile(dir_ / "free.txt"));
  EXPECT_TRUE(fs::is_empty(temporary));
}

// A run killed in the middle of its join leaves no temporary file: each is
// made without a name, or unlinked as soon as it is made.
TEST_F(ChainjoinProcess, ARunKilledWhileJoiningThroughTemporaryFilesLeavesNone) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit(1));
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  Limits limits;
  limits.addressSpace = rlim_t{24} << 20;
  limits.cpuSeconds = 1;  // The join takes about 3 seconds of processor time there.
  limits.environment = {{"TMPDIR", temporary.string()}};
  const Outcome outcome = run({"in.txt", "out.txt"}, limits);
  EXPECT_GT(outcome.exitCode, 128) << "not ended by a signal: " << outcome.err;
  EXPECT_TRUE(fs::is_empty(temporary));
}

// On a terminal a run of more than a second shows one line of progress on
// standard error, redrawn in place, and erases it before "Done."; the
// output is that of a run without one.
TEST_F(ChainjoinProcess, ALongRunShowsProgressOnATerminalAndErasesIt) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit(1));
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  Limits limits;
  limits.addressSpace = rlim_t{24} << 20;  // Through temporary files: a few seconds.
  limits.errorOnTerminal = true;
  const Outcome outcome = run({"in.txt", "out.txt"}, limits);
  EXPECT_EQ(outcome.exitCode, 0);
  EXPECT_EQ(outcome.out, "Done.\n");
  EXPECT_TRUE(ReadFile(dir_ / "out.txt") == ReadFile(dir_ / "free.txt"));
  EXPECT_THAT(outcome.err, ::testing::StartsWith("\rchainjoin: "));
  EXPECT_THAT(outcome.err, ::testing::HasSubstr(" through temporary files"));
  // The last line drawn is covered with blanks and the cursor set back.
  const std::size_t lastLine = outcome.err.rfind("\rchainjoin: ");
  const std::size_t erase = outcome.err.find('\r', lastLine + 1);
  ASSERT_NE(erase, std::string::npos);
  EXPECT_EQ(outcome.err.substr(erase), "\r" + std::string(erase - lastLine - 1, ' ') + "\r");
}

// chainjoin-sql shows the line too while a pipe it reads is slow to come,
// and erases it; but not while its script goes to the same terminal.
TEST_F(ChainjoinProcess, ChainjoinSqlShowsProgressUnlessItsScriptSharesTheTerminal) {
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path script = dir_ / "script.sql";
  for (const auto& [args, output] : std::vector<std::pair<std::vector<std::string>, std::string>>{
           {{"--bundle", "b", "in.fifo"}, ""},
           {{"in.fifo"}, script.string()},
           {{"in.fifo"}, "terminal"}}) {
    SCOPED_TRACE(args.size() == 1 ? "script to " + output : "bundle");
    Limits limits;
    limits.errorOnTerminal = true;
    limits.standardOutput = output;
    // Half the input, then the rest a second and a half later.
    limits.whileRunning = [&](pid_t) {
      std::ofstream feed(fifo, std::ios::binary);
      feed << kInput.substr(0, kInput.size() / 2) << std::flush;
      std::this_thread::sleep_for(std::chrono::milliseconds(1500));
      feed << kInput.substr(kInput.size() / 2);
    };
    const Outcome outcome = run(args, limits, CHAINJOIN_SQL_BINARY);
    EXPECT_EQ(outcome.exitCode, 0);
    const bool shown = outcome.err.find("\rchainjoin-sql: ") != std::string::npos;
    EXPECT_EQ(shown, output != "terminal") << outcome.err;
    if (output != "terminal") {
      // What the terminal shows ends with the line covered by blanks.
      const std::size_t erase = outcome.err.rfind('\r', outcome.err.size() - 2);
      ASSERT_NE(erase, std::string::npos);
      const std::size_t blanks = outcome.err.size() - erase - 2;
      EXPECT_GT(blanks, 0u);
      EXPECT_EQ(outcome.err.substr(erase), "\r" + std::string(blanks, ' ') + "\r");
    }
  }
  EXPECT_TRUE(fs::exists(dir_ / "b" / "query.sql"));
  EXPECT_THAT(ReadFile(script), ::testing::HasSubstr("SELECT"));
}

// A temporary folder that cannot be written ends the run with its own
// message; the output holds the copy and the line end, then perhaps the
// header and some rows.
TEST_F(ChainjoinProcess, AMissingTemporaryFolderEndsTheRunWithItsMessage) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit());
  ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
  Limits limits;
  limits.addressSpace = rlim_t{24} << 20;
  limits.environment = {{"TMPDIR", (dir_ / "missing").string()}};
  const Outcome failed = run({"in.txt", "failed.txt"}, limits);
  ExpectFailure(failed, 5,
                "Error while writing temporary files: give TMPDIR a folder with more room.");
  const std::string input = ReadFile(dir_ / "in.txt");
  const std::string written = ReadFile(dir_ / "failed.txt");
  EXPECT_GE(written.size(), input.size() + 1);
  EXPECT_TRUE(ReadFile(dir_ / "free.txt").compare(0, written.size(), written) == 0);
}

// A pipe larger than memory is moved to a temporary file and joined from
// there; with no room for it the run ends with exit code 5, the output
// empty.
TEST_F(ChainjoinProcess, APipeLargerThanMemoryIsJoinedThroughTemporaryFiles) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  const std::string chain = ChainLargerThanItsLimit();
  // 10 rows, each meeting 200,000 of 2,000,000 rows of one byte: 4 MB
  // whose index takes 17 MB.
  std::string fan = "result(A,B)\n\nA(k text)\n";
  for (int i = 0; i < 10; ++i) fan += std::to_string(i) + "\n";
  fan += "\nB(k text)\n";
  for (int i = 0; i < 2000000; ++i) fan += std::to_string(i % 10) + "\n";
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  struct Case {
    const std::string* input;
    rlim_t megabytes;
    fs::path folder;
    std::string left;  // What a failed run leaves in the output.
  };
  // The 14 MB chain is moved to a temporary file before it is copied
  // under 24 and 34 MB, and joined in memory under 44 MB; the fan is held
  // and copied under 30 MB, and its index does not fit.
  for (const Case& c : std::vector<Case>{{&chain, 24, temporary, ""},
                                         {&chain, 34, temporary, ""},
                                         {&chain, 44, temporary, ""},
                                         {&chain, 24, dir_ / "missing", ""},
                                         {&chain, 34, dir_ / "missing", ""},
                                         {&fan, 30, temporary, ""},
                                         {&fan, 30, dir_ / "missing", fan + "\n"}}) {
    SCOPED_TRACE(std::to_string(c.input->size()) + " bytes, " + c.folder.string() + " " +
                 std::to_string(c.megabytes));
    WriteFile(dir_ / "in.txt", *c.input);
    ASSERT_EQ(run({"in.txt", "free.txt"}).exitCode, 0);
    Limits limits;
    limits.addressSpace = c.megabytes << 20;
    limits.environment = {{"TMPDIR", c.folder.string()}};
    limits.whileRunning = Feeds(fifo, *c.input);
    const Outcome outcome = run({"in.fifo", "out.txt"}, limits);
    if (c.folder == temporary) {
      EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
      EXPECT_TRUE(ReadFile(dir_ / "out.txt") == ReadFile(dir_ / "free.txt"));
      EXPECT_TRUE(fs::is_empty(temporary));
    } else {
      ExpectFailure(outcome, 5,
                    "Error while writing temporary files: give TMPDIR a folder with more room.");
      EXPECT_TRUE(ReadFile(dir_ / "out.txt") == c.left);
    }
  }
}

// chainjoin-sql holds a block of its input at a time: under an address
// space smaller than the input it writes the script and the bundle that it
// writes without a limit, from a file or a pipe, which it first copies to
// a temporary file and removes.
TEST_F(ChainjoinProcess, SqlExportStreamsAnInputLargerThanItsAddressSpace) {
#ifdef CHAINJOIN_NO_ADDRESS_LIMIT
  GTEST_SKIP() << "sanitizers and emulators cannot run within an address-space limit";
#endif
  const std::string input = ChainLargerThanItsLimit();
  WriteFile(dir_ / "in.txt", input);
  const Outcome script = run({"in.txt"}, {}, CHAINJOIN_SQL_BINARY);
  ASSERT_EQ(script.exitCode, 0);
  ASSERT_EQ(run({"--bundle", "free", "--parts", "3", "in.txt"}, {}, CHAINJOIN_SQL_BINARY).exitCode,
            0);
  const fs::path temporary = dir_ / "tmp";
  fs::create_directory(temporary);
  const fs::path fifo = dir_ / "in.fifo";
  ASSERT_EQ(mkfifo(fifo.c_str(), 0600), 0);
  Limits limits;
  limits.addressSpace = rlim_t{12} << 20;
  limits.environment = {{"TMPDIR", temporary.string()}};
  for (const char* source : {"in.txt", "in.fifo"}) {
    SCOPED_TRACE(source);
    // A pipe is read once per run; a writer feeds each.
    const auto feed = [&](pid_t) {
      if (std::string_view(source) == "in.fifo") std::ofstream(fifo, std::ios::binary) << input;
    };
    limits.whileRunning = feed;
    const Outcome limited = run({source}, limits, CHAINJOIN_SQL_BINARY);
    EXPECT_EQ(limited.exitCode, 0) << limited.err;
    EXPECT_TRUE(limited.out == script.out);
    run({"--bundle", "limited", "--parts", "3", source}, limits, CHAINJOIN_SQL_BINARY);
    for (const auto& entry : fs::recursive_directory_iterator(dir_ / "free")) {
      const fs::path name = fs::relative(entry.path(), dir_ / "free");
      EXPECT_TRUE(ReadFile(entry.path()) == ReadFile(dir_ / "limited" / name)) << name;
    }
    fs::remove_all(dir_ / "limited");
    EXPECT_TRUE(fs::is_empty(temporary));
  }
  // A pipe with no room to copy it to fails with the temporary-space
  // message.
  limits.environment = {{"TMPDIR", (dir_ / "missing").string()}};
  limits.whileRunning = Feeds(fifo, input);
  ExpectFailure(run({"--bundle", "limited", "in.fifo"}, limits, CHAINJOIN_SQL_BINARY), 5,
                "Error while writing temporary files: give TMPDIR a folder with more room.");
  EXPECT_FALSE(fs::exists(dir_ / "limited"));
}

// A signal that ends the process while a bundle is written, whichever it
// may catch, removes what was written: neither the folder nor its hidden
// stand-in remains, and the run ends by that signal.
TEST_F(ChainjoinProcess, AnInterruptedBundleLeavesNoFolder) {
  WriteFile(dir_ / "in.txt", ChainLargerThanItsLimit());
  for (const int signal : {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGPIPE, SIGUSR1, SIGUSR2, SIGALRM}) {
    SCOPED_TRACE(strsignal(signal));
    bool interrupted = false;
    // Should the run finish before the signal reaches it, it is tried
    // again.
    for (int attempt = 0; attempt < 5 && !interrupted; ++attempt) {
      Limits limits;
      limits.whileRunning = [&](pid_t child) {
        for (int wait = 0; wait < 100000; ++wait) {
          for (const auto& entry : fs::directory_iterator(dir_)) {
            if (entry.path().filename().string().rfind(".b.partial-", 0) == 0) {
              kill(child, signal);
              return;
            }
          }
          usleep(100);
        }
      };
      const Outcome outcome = run({"--bundle", "b", "in.txt"}, limits, CHAINJOIN_SQL_BINARY);
      interrupted = outcome.exitCode == 128 + signal;
      if (!interrupted) {
        EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
        fs::remove_all(dir_ / "b");
      }
      EXPECT_THAT(files(), ::testing::ElementsAre("in.txt"));
    }
    EXPECT_TRUE(interrupted);
  }
}

TEST_F(ChainjoinProcess, EmptyInputOnAFullDeviceFailsTheLineEnd) {
  WriteFile(dir_ / "empty.txt", "");
  Outcome outcome = run({"empty.txt", "/dev/full"});
  ExpectFailure(outcome, 4, "Error while writing the output file.");
}

// The output's failure comes before the query's, which is found while the
// copy is written.
TEST_F(ChainjoinProcess, OutputThatFailsToOpenAfterTheCopyExitsWithCode2) {
  for (const std::string& input : {kInput, kBadQueryInput}) {
    WriteFile(dir_ / "in.txt", input);
    Limits limits;
    limits.environment = {{"LD_PRELOAD", CHAINJOIN_FAILOPEN_LIBRARY},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                          {"CHAINJOIN_FAIL_FOPEN_MODE", "ab"},
                          {"CHAINJOIN_FAIL_FOPEN_SKIP", "0"}};
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    ExpectFailure(outcome, 2,
                  "File doesn't exsist or you have no permission to create the output file.");
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), input);
  }
}

// A file that another program shortens while it is read: the copy and the
// join both hold the bytes that were there when they were read, in a small
// input read at once and in a large one read in parts.
TEST_F(ChainjoinProcess, InputTruncatedWhileReadIsCopiedAndJoinedAsRead) {
  for (const int rows : {2, 1000000}) {
    std::string kept = "result(A,B)\n\nA(a text, k text)\n";
    std::string result = "\nresult(a text, k text, v text)\n";
    for (int i = 0; i < rows; ++i) {
      kept.append(std::to_string(i)).append(",x\n");
      result.append(std::to_string(i)).append(",x,p\n");
    }
    kept += "\nB(k text, v text)\nx,p\n";
    WriteFile(dir_ / "in.txt", kept + "x,cut\n");
    Limits limits;
    limits.environment = {{"LD_PRELOAD", CHAINJOIN_TRUNCATEONREAD_LIBRARY},
                          {"ASAN_OPTIONS", "verify_asan_link_order=0"},
                          {"CHAINJOIN_TRUNCATE_ON_READ", (dir_ / "in.txt").string()},
                          {"CHAINJOIN_TRUNCATE_TO", std::to_string(kept.size())}};
    Outcome outcome = run({"in.txt", "out.txt"}, limits);
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_TRUE(ReadFile(dir_ / "out.txt") == kept + result) << rows << " rows";
  }
}

// Names reach standard error whole, their control bytes and NUL escaped, so
// that a message can neither be cut short nor command the terminal.
TEST_F(ChainjoinProcess, ControlBytesInNamesAreEscapedInMessages) {
  const char query[] = "result(A,Z\x1b]0;title\x07\0\x7f\tx)\n\nA(a text)\n1\n";
  WriteFile(dir_ / "in.txt", std::string(query, sizeof query - 1));
  Outcome outcome = run({"in.txt", "out.txt"});
  ExpectFailure(outcome, 3,
                "Line 1: the query names table 'Z\\x1b]0;title\\x07\\x00\\x7f\\x09x', which the "
                "input does not define.");
}

TEST_F(ChainjoinProcess, UnreadableInputFailsTheCopy) {
  // A directory opens for reading but yields a read error, as root too.
  fs::create_directory(dir_ / "in.txt");
  WriteFile(dir_ / "out.txt", "old content");
  Outcome outcome = run({"in.txt", "out.txt"});
  ExpectFailure(outcome, 1, "Error while copiing input file.");
}

TEST_F(ChainjoinProcess, HundredMegabyteFieldPassesWhole) {
  const std::string field(100 << 20, 'x');
  const std::string input =
      "result(A,B)\n\nA(a text, k text)\n" + field + ",k\n\nB(k text, v text)\nk,v\n";
  WriteFile(dir_ / "in.txt", input);
  Outcome outcome = run({"in.txt", "out.txt"});
  EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
  const std::string output = ReadFile(dir_ / "out.txt");
  EXPECT_TRUE(output == input + "\nresult(a text, k text, v text)\n" + field + ",k,v\n");
}

TEST_F(ChainjoinProcess, RandomBytesEndInAResultOrOneMessage) {
  std::mt19937 random(7);
  for (int round = 0; round < 20; ++round) {
    std::string input(1 + random() % 5000, '\0');
    for (char& byte : input) {
      // Mostly the format's own characters, so that some inputs get far.
      const char common[] = {',', '(', ')', ' ', '\n', '\r', 'a', 'b', '\0'};
      byte = (random() % 4 == 0) ? static_cast<char>(random()) : common[random() % 9];
    }
    if (round == 0) input = "result(a,b)\n\n" + input;
    WriteFile(dir_ / "in.txt", input);
    Outcome outcome = run({"in.txt", "out.txt"});
    const std::string output = ReadFile(dir_ / "out.txt");
    EXPECT_EQ(output.substr(0, input.size()), input) << round;
    if (outcome.exitCode == 0) {
      EXPECT_EQ(outcome.out, "Done.\n");
    } else {
      EXPECT_EQ(outcome.exitCode, 3) << outcome.err;
      EXPECT_EQ(std::count(outcome.err.begin(), outcome.err.end(), '\n'), 1) << outcome.err;
      EXPECT_EQ(output, input + "\n");
    }
  }
}

// Small inputs, and inputs on either side of 1 MB, from which the copy is
// written behind the read, are copied whole.
TEST_F(ChainjoinProcess, InputsOfExactSizesAreCopiedWhole) {
  for (std::size_t size : {16000u, 32000u, 1u << 20, (1u << 20) + 1}) {
    std::string input = "result(R)\n\nR(a text)\n";
    std::string rows;
    while (input.size() + rows.size() + 8 < size) rows += "row,x\n";
    rows += std::string(size - input.size() - rows.size() - 1, 'z') + "\n";
    input += rows;
    ASSERT_EQ(input.size(), size);
    WriteFile(dir_ / "in.txt", input);
    Outcome outcome = run({"in.txt", "out.txt"});
    EXPECT_EQ(outcome.exitCode, 0) << outcome.err;
    EXPECT_EQ(ReadFile(dir_ / "out.txt"), input + "\nresult(a text)\n" + rows) << size;
  }
}

}  // namespace
