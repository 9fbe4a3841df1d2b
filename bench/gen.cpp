// Deterministic generator of benchmark inputs for chainjoin.
//
//   chainjoin-gen WORKLOAD MEGABYTES OUTPUT [CSV-DIR]
//
// Writes an input file of about MEGABYTES (10^6 bytes) for WORKLOAD to
// OUTPUT and, with CSV-DIR, each table's rows to CSV-DIR/NAME.csv and the
// query and header lines to CSV-DIR/tables.txt, for engines that load CSV.
// The same arguments always give the same bytes. Workloads:
//   deep    T1 ... T6, 4 attributes each, every pair sharing 2 columns;
//           keys skewed: most drawn at random (some keys held by several
//           rows, many by none), a few hot keys held by many rows; about
//           one match per row and level.
//   enrol   Enrol(student, course, term) joined on (course, term) to an
//           Offer table a twentieth its size, then a cross product with a
//           3-row Shift table.
//   chain5  T1 ... T5, 3 attributes each, adjacent tables sharing one
//           column, every row matching exactly one row of the next table.
//   tiny    a table of 1-byte rows joined to a 10-row table.
//   hierarchy  Region (5 rows), Country (25), Customer, Orders and Line, each
//           row of a level linked to one row of the level before, drawn at
//           random, and each level 10, 4 times the one before from
//           Customer on: about one result row per Line row.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

namespace {

class SplitMix {
 public:
  explicit SplitMix(std::uint64_t seed) : state_(seed) {}
  std::uint64_t next() {
    std::uint64_t z = (state_ += 0x9E3779B97F4A7C15ULL);
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ULL;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBULL;
    return z ^ (z >> 31);
  }
  std::uint64_t below(std::uint64_t n) { return next() % n; }

 private:
  std::uint64_t state_;
};

std::string Num(std::uint64_t value) { return std::to_string(value); }

// The parts appended one after another.
template <class... Parts>
std::string Cat(const Parts&... parts) {
  std::string text;
  (text.append(std::string_view(parts)), ...);
  return text;
}

// Writes the input file and, when asked, the CSV files beside it.
class Writer {
 public:
  Writer(const std::string& path, const std::string& csvDir) : out_(path, std::ios::binary) {
    if (!csvDir.empty()) {
      std::filesystem::create_directories(csvDir);
      csvDir_ = csvDir;
      tables_.open(Cat(csvDir, "/tables.txt"), std::ios::binary);
    }
  }
  void query(std::string_view line) {
    out_ << line << "\n\n";
    if (tables_.is_open()) tables_ << line << '\n';
  }
  void header(std::string_view name, std::string_view attributes) {
    flush();
    if (started_) out_ << '\n';
    started_ = true;
    out_ << name << '(' << attributes << ")\n";
    if (tables_.is_open()) {
      tables_ << name << '(' << attributes << ")\n";
      csv_.close();
      csv_.open(Cat(csvDir_, "/", name, ".csv"), std::ios::binary);
    }
  }
  void row(std::string_view text) {
    buffer_.append(text).push_back('\n');
    if (buffer_.size() > (1 << 20)) flush();
  }
  void flush() {
    out_ << buffer_;
    if (csv_.is_open()) csv_ << buffer_;
    buffer_.clear();
  }
  bool good() { return flush(), out_.flush().good(); }

 private:
  std::ofstream out_;
  std::ofstream tables_;
  std::ofstream csv_;
  std::string csvDir_;
  std::string buffer_;
  bool started_ = false;
};

void Deep(std::uint64_t bytes, SplitMix& random, Writer& out) {
  constexpr int kTables = 6;
  const std::uint64_t rows = std::max<std::uint64_t>(bytes / kTables / 16, 100);
  const std::uint64_t hot = 64;  // Keys that many rows share.
  out.query("result(T1,T2,T3,T4,T5,T6)");
  auto key = [](std::uint64_t k) { return Cat(Num(k >> 10), ",", Num(k & 1023)); };
  for (int t = 1; t <= kTables; ++t) {
    const std::string i = Num(t), p = Num(t - 1);
    out.header(Cat("T", i), t == 1 ? "a1 int, b1 int, c1 int, d1 int"
                                   : Cat("c", p, " int, d", p, " int, c", i, " int, d", i, " int"));
    for (std::uint64_t r = 0; r < rows; ++r) {
      std::string row;
      if (t == 1) {
        row = Cat(Num(r), ",", Num(random.below(1000)));
      } else {
        // One row in a hundred takes a hot key; the others a random one.
        row = key(random.below(100) == 0 ? random.below(hot) * 7919 % rows : random.below(rows));
      }
      row.append(",").append(key(random.below(rows)));
      out.row(row);
    }
  }
}

void Enrol(std::uint64_t bytes, SplitMix& random, Writer& out) {
  const std::uint64_t students = std::max<std::uint64_t>(bytes / 21, 100);
  const std::uint64_t courses = std::max<std::uint64_t>(students / 40, 1);
  const char* terms[] = {"fall", "spring"};
  out.query("result(Enrol,Offer,Shift)");
  out.header("Enrol", "student text, course text, term text");
  for (std::uint64_t s = 0; s < students; ++s) {
    out.row(Cat("s", Num(s), ",c", Num(random.below(courses)), ",", terms[random.below(2)]));
  }
  out.header("Offer", "course text, term text, room text");
  for (std::uint64_t c = 0; c < courses; ++c) {
    for (const char* term : terms) {
      // About one key in a hundred is offered twice.
      const int copies = random.below(100) == 0 ? 2 : 1;
      for (int k = 0; k < copies; ++k) {
        out.row(Cat("c", Num(c), ",", term, ",r", Num(random.below(900))));
      }
    }
  }
  out.header("Shift", "slot text, hours int");
  out.row("am,4");
  out.row("pm,3");
  out.row("ev,2");
}

void Chain5(std::uint64_t bytes, SplitMix& random, Writer& out) {
  const std::uint64_t rows = std::max<std::uint64_t>(bytes / 5 / 24, 100);
  out.query("result(T1,T2,T3,T4,T5)");
  for (int t = 1; t <= 5; ++t) {
    out.header(Cat("T", Num(t)),
               Cat("k", Num(t - 1), " int, v", Num(t), " text, k", Num(t), " int"));
    // Keys of the first column: a random permutation, so each left key
    // finds exactly one row.
    std::vector<std::uint32_t> keys(rows);
    for (std::uint64_t r = 0; r < rows; ++r) keys[r] = static_cast<std::uint32_t>(r);
    for (std::uint64_t r = rows - 1; r > 0; --r) std::swap(keys[r], keys[random.below(r + 1)]);
    for (std::uint64_t r = 0; r < rows; ++r) {
      out.row(Cat(Num(keys[r]), ",v", Num(t), "x", Num(random.below(1000000)), ",",
                  Num(random.below(rows))));
    }
  }
}

void Hierarchy(std::uint64_t bytes, SplitMix& random, Writer& out) {
  const std::uint64_t lines = std::max<std::uint64_t>(bytes / 26, 400);
  const std::uint64_t orders = lines / 4;
  const std::uint64_t customers = std::max<std::uint64_t>(orders / 10, 25);
  out.query("result(Region,Country,Customer,Orders,Line)");
  out.header("Region", "rname text, region int");
  for (int r = 0; r < 5; ++r) out.row(Cat("region", Num(r), ",", Num(r)));
  out.header("Country", "region int, cname text, country int");
  for (int c = 0; c < 25; ++c) out.row(Cat(Num(c % 5), ",country", Num(c), ",", Num(c)));
  out.header("Customer", "country int, cust text, customer int");
  for (std::uint64_t c = 0; c < customers; ++c) {
    out.row(Cat(Num(random.below(25)), ",cust", Num(c), ",", Num(c)));
  }
  out.header("Orders", "customer int, odate text, ord int");
  for (std::uint64_t o = 0; o < orders; ++o) {
    out.row(Cat(Num(random.below(customers)), ",2026-", Num(1 + random.below(12)), "-",
                Num(1 + random.below(28)), ",", Num(o)));
  }
  out.header("Line", "ord int, item text, qty int");
  for (std::uint64_t l = 0; l < lines; ++l) {
    out.row(Cat(Num(random.below(orders)), ",item", Num(random.below(100000)), ",",
                Num(1 + random.below(20))));
  }
}

void Tiny(std::uint64_t bytes, SplitMix& random, Writer& out) {
  const std::uint64_t rows = std::max<std::uint64_t>(bytes / 2, 100);
  out.query("result(Tiny,Digit)");
  out.header("Tiny", "k text");
  for (std::uint64_t r = 0; r < rows; ++r)
    out.row(std::string(1, static_cast<char>('0' + random.below(10))));
  out.header("Digit", "k text, odd int");
  for (int d = 0; d < 10; ++d) out.row(Cat(Num(d), ",", Num(d % 2)));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4 && argc != 5) {
    std::fputs("usage: chainjoin-gen deep|enrol|chain5|tiny|hierarchy MEGABYTES OUTPUT [CSV-DIR]\n", stderr);
    return 2;
  }
  const std::string workload = argv[1];
  const std::uint64_t bytes = std::strtoull(argv[2], nullptr, 10) * 1000000;
  Writer out(argv[3], argc == 5 ? argv[4] : "");
  SplitMix random(20261216);
  if (workload == "deep") {
    Deep(bytes, random, out);
  } else if (workload == "enrol") {
    Enrol(bytes, random, out);
  } else if (workload == "chain5") {
    Chain5(bytes, random, out);
  } else if (workload == "tiny") {
    Tiny(bytes, random, out);
  } else if (workload == "hierarchy") {
    Hierarchy(bytes, random, out);
  } else {
    std::fprintf(stderr, "unknown workload: %s\n", workload.c_str());
    return 2;
  }
  return out.good() ? 0 : 1;
}
