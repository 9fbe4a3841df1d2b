// The tests' reference readings: tables planned by hand, and the chained join as plain nested
// loops, field by field, as it was first designed.
#ifndef CHAINJOIN_TESTS_REFERENCE_H_
#define CHAINJOIN_TESTS_REFERENCE_H_

#include <algorithm>
#include <functional>
#include <random>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "errors.h"
#include "fields.h"
#include "inputlayout.h"
#include "linereader.h"
#include "queryplan.h"
#include "table.h"
#include "tableblock.h"

// Tables loaded from blocks separated by single empty lines.
class Tables {
 public:
  explicit Tables(std::string text) : text_(std::move(text)) {
    LineReader reader(text_);
    while (!reader.atEnd()) tables_.push_back(LoadTableBlock(reader));
  }
  JoinPlan plan(const std::vector<std::string_view>& names) const {
    JoinPlan plan;
    for (std::string_view name : names) {
      for (const Table& table : tables_) {
        if (table.getName() == name) {
          plan.tables.push_back(&table);
          break;
        }
      }
    }
    for (std::size_t i = 0; i + 1 < plan.tables.size(); ++i) {
      plan.linkColumns.push_back(LinkColumn(*plan.tables[i], *plan.tables[i + 1]));
    }
    return plan;
  }

 private:
  std::string text_;
  std::vector<Table> tables_;
};

// A table's rows, each split into the fields of its attributes once, so
// that the loops below compare fields without reading them again.
struct SplitRows {
  explicit SplitRows(const Table& table) {
    for (std::string_view row : RowsOf(table)) {
      std::vector<std::string_view>& split = fields.emplace_back();
      for (std::size_t c = 0; c < table.getAttributeCount(); ++c) split.push_back(Field(row, c));
    }
  }
  std::vector<std::vector<std::string_view>> fields;  // Row by row.
};

// Appends to `out` every result row that extends `partial`, whose last
// table is plan.tables[pair] and whose last row has the fields `left`.
inline void NestedLoops(const JoinPlan& plan, const std::vector<SplitRows>& tables,
                        std::size_t pair, const std::vector<std::string_view>& left,
                        const std::string& partial, std::vector<std::string>& out) {
  const Table& right = *plan.tables[pair + 1];
  const std::ptrdiff_t link = plan.linkColumns[pair];
  const std::size_t base = left.size() - static_cast<std::size_t>(link + 1);
  for (const std::vector<std::string_view>& row : tables[pair + 1].fields) {
    bool match = true;
    for (std::ptrdiff_t i = 0; match && i <= link; ++i) {
      const auto column = static_cast<std::size_t>(i);
      match = row[column] == left[base + column];
    }
    if (!match) continue;
    std::string extended = partial;
    for (std::size_t c = static_cast<std::size_t>(link + 1); c < right.getAttributeCount(); ++c) {
      extended.append(",").append(row[c]);
    }
    if (pair + 2 == plan.tables.size()) {
      out.push_back(extended);
    } else {
      NestedLoops(plan, tables, pair + 1, row, extended, out);
    }
  }
}

// The result rows of `plan`, by nested loops.
inline std::vector<std::string> NestedLoopRows(const JoinPlan& plan) {
  std::vector<SplitRows> tables;
  for (const Table* table : plan.tables) tables.emplace_back(*table);
  std::vector<std::string> expected;
  const std::vector<std::string_view> rows = RowsOf(*plan.tables[0]);
  for (std::size_t r = 0; r < rows.size(); ++r) {
    if (plan.tables.size() == 1) {
      expected.emplace_back(rows[r]);
    } else {
      NestedLoops(plan, tables, 0, tables[0].fields[r], std::string(rows[r]), expected);
    }
  }
  return expected;
}

// Random well-formed tables over few values and few attribute names, so that
// overlaps of every width, duplicates and cross products all occur.
inline std::string RandomTables(std::mt19937& random, int count) {
  const char* names[] = {"a", "b", "c", "d"};
  const char* values[] = {"0", "1", "x", ""};  // No empty first field: it could empty a line.
  std::string text;
  for (int t = 0; t < count; ++t) {
    const int attributes = 1 + static_cast<int>(random() % 4);
    text.append("T").append(std::to_string(t)).append("(");
    for (int a = 0; a < attributes; ++a) {
      text.append(a ? ", " : "").append(names[random() % 4]).append(" text");
    }
    text += ")\n";
    const int rows = static_cast<int>(random() % 12);
    for (int r = 0; r < rows; ++r) {
      for (int a = 0; a < attributes; ++a) {
        text.append(a ? "," : "").append(values[random() % (a == 0 ? 2 : 4)]);
      }
      text += "\n";
    }
    text += "\n";
  }
  return text;
}

// The message of the RunError that `action` throws, or "no error".
inline std::string ErrorOf(const std::function<void()>& action) {
  try {
    action();
  } catch (const RunError& error) {
    EXPECT_EQ(error.exitCode(), kExitBadInput);
    return error.what();
  }
  return "no error";
}

// An input's tables and the plan of its query, kept together.
class Input {
 public:
  explicit Input(std::string text) : text_(std::move(text)) {
    std::string_view query;
    ReadInputLayout(text_, query, tables_);
    plan_ = PlanQuery(query, tables_);
  }
  const JoinPlan& plan() const { return plan_; }

 private:
  std::string text_;
  std::vector<Table> tables_;
  JoinPlan plan_;
};

#endif  // CHAINJOIN_TESTS_REFERENCE_H_
