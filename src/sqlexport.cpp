/*
 * Writes one SQL script to a stream: a comment with the result's header, a filled table for each
 * distinct table of the plan, and a SELECT that builds the join's rows as text. WriteSqlScript
 * looks for NUL bytes in every table first, then chooses names that differ even without regard to
 * case. It keeps one SqlTable pointer per query position, from which WriteSelect takes the names.
 * The stream is checked after each table definition, each INSERT and the SELECT.
 */
#include "sqlexport.h"

#include <algorithm>
#include <cstddef>
#include <map>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "errors.h"
#include "fields.h"

namespace {

constexpr std::size_t kRowsPerInsert = 500;
constexpr std::string_view kRowColumn = "chainjoin_row";
constexpr std::string_view kRestColumn = "chainjoin_rest";

std::string Quoted(std::string_view text, char quote) {
  std::string quoted(1, quote);
  for (char c : text) {
    quoted.push_back(c);
    if (c == quote) quoted.push_back(quote);
  }
  quoted.push_back(quote);
  return quoted;
}

std::string Identifier(std::string_view name) { return Quoted(name, '"'); }
std::string Literal(std::string_view text) { return Quoted(text, '\''); }

// Text for a "--" comment: control characters, which some engines take as
// the comment's end, become '?'.
std::string CommentText(std::string_view text) {
  std::string comment(text);
  for (char& c : comment) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and turn into
    // '?', which would spoil UTF-8 text.
    if (static_cast<unsigned char>(c) < 0x20 || c == 0x7F) c = '?';
  }
  return comment;
}

// Identifiers compare without case in some engines.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// How one query table appears in the script.
struct SqlTable {
  std::string name;                  // Quoted.
  std::vector<std::string> columns;  // Quoted, one per attribute.
};

// Column names: the attribute names where they are distinct and non-empty
// in every engine's eyes, else c1, c2, ...
std::vector<std::string> ColumnNames(const Table& table) {
  // Starting with the script's own two columns makes an attribute named like one of them count as
  // a duplicate. One clash renames all the table's columns: id and ID become c1 and c2.
  std::set<std::string> seen = {std::string(kRowColumn), std::string(kRestColumn)};
  bool usable = true;
  for (std::size_t i = 0; i < table.getAttributeCount() && usable; ++i) {
    usable =
        !table.getAttributeName(i).empty() && seen.insert(Folded(table.getAttributeName(i))).second;
  }
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    columns.push_back(usable ? Identifier(table.getAttributeName(i))
                             : Identifier(std::string("c").append(std::to_string(i + 1))));
  }
  return columns;
}

bool HoldsNul(std::string_view text) { return text.find('\0') != std::string_view::npos; }

// Throws RunError (exit code 3) naming the first line of `table` that holds
// a NUL byte, if one does.
void RejectNul(const Table& table) {
  auto reject = [&table](std::size_t line) {
    throw RunError(kExitBadInput, messages::NulInSql(line, table.getName()));
  };
  bool header = HoldsNul(table.getName());
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    header = header || HoldsNul(table.getAttributeName(i)) || HoldsNul(table.getAttributeType(i));
  }
  if (header) reject(table.getHeaderLine());
  if (!HoldsNul(table.getRowsText())) return;
  std::size_t row = 0;
  for (std::string_view line : table.rows()) {
    if (HoldsNul(line)) reject(table.getHeaderLine() + 1 + row);
    ++row;
  }
}

// Throws RunError (exit code 4) once a write to `out` has failed.
void CheckWritten(const std::ostream& out) {
  if (!out) throw RunError(kExitWrite, messages::kStdoutFailed);
}

void WriteCreateTable(const Table& table, const SqlTable& sql, std::ostream& out) {
  out << "CREATE TABLE " << sql.name << " (\n  " << Identifier(kRowColumn)
      << " INTEGER NOT NULL,\n";
  for (std::size_t i = 0; i < sql.columns.size(); ++i) {
    // The comma has to stand before the comment, which would swallow it. The last attribute needs
    // one too, as the rest column follows.
    out << "  " << sql.columns[i] << " TEXT NOT NULL,  -- "
        << CommentText(table.getAttributeName(i)) << ' ' << CommentText(table.getAttributeType(i))
        << '\n';
  }
  out << "  " << Identifier(kRestColumn) << " TEXT NOT NULL\n);\n";
  CheckWritten(out);
}

void WriteRows(const Table& table, const SqlTable& sql, std::ostream& out) {
  const std::size_t last = table.getAttributeCount() - 1;
  std::size_t row = 0;
  for (std::string_view line : table.rows()) {
    // 1001 rows give three INSERTs of 500, 500 and 1 rows; an empty table gives none.
    if (row % kRowsPerInsert == 0) {
      out << "INSERT INTO " << sql.name << " VALUES\n";
    }
    out << "  (" << row + 1;
    // One pass over the row: its attribute fields, then the rest.
    const std::string_view attributes = FieldSpan(line, 0, last);
    std::string_view fields = attributes;
    for (std::size_t column = 0; column <= last; ++column) {
      // For the last field find returns npos, and the two min calls keep within what is left. The
      // row a,b,c in a table of two attributes gives 'a', 'b' and, for the rest column, ',c' with
      // its comma.
      const std::size_t comma = std::min(fields.find(','), fields.size());
      out << ", " << Literal(fields.substr(0, comma));
      fields.remove_prefix(std::min(comma + 1, fields.size()));
    }
    out << ", " << Literal(line.substr(attributes.size())) << ')';
    ++row;
    const bool batchEnds = row == table.getRowCount() || row % kRowsPerInsert == 0;
    out << (batchEnds ? ";\n" : ",\n");
    if (batchEnds) CheckWritten(out);
  }
}

// The SELECT of the plan's rows, with table t<i> for query table i.
void WriteSelect(const JoinPlan& plan, const std::vector<const SqlTable*>& sql, std::ostream& out) {
  auto column = [&](std::size_t table, std::size_t attribute) {
    std::string name = "t";
    name.append(std::to_string(table + 1)).append(".").append(sql[table]->columns[attribute]);
    return name;
  };
  std::vector<std::string> pieces;
  for (std::size_t a = 0; a < plan.tables[0]->getAttributeCount(); ++a) {
    pieces.push_back(column(0, a));
  }
  std::string row;
  for (std::size_t i = 0; i < pieces.size(); ++i)
    row.append(i ? " || ',' || " : "").append(pieces[i]);
  // A rest that is not empty carries its own leading comma, so none is added here.
  row.append(" || t1.").append(Identifier(kRestColumn));
  for (std::size_t t = 1; t < plan.tables.size(); ++t) {
    // The first link + 1 columns equal columns of the table before and are already in the row. A
    // link of 1 starts at index 2; a link of -1 gives 0, so a cross-joined table adds all its
    // columns.
    const auto first = static_cast<std::size_t>(plan.linkColumns[t - 1] + 1);
    for (std::size_t a = first; a < plan.tables[t]->getAttributeCount(); ++a) {
      row.append(" || ',' || ").append(column(t, a));
    }
  }
  out << "SELECT " << row << " AS " << Identifier("result") << "\nFROM " << sql[0]->name
      << " AS t1";
  for (std::size_t t = 1; t < plan.tables.size(); ++t) {
    const std::ptrdiff_t link = plan.linkColumns[t - 1];
    const std::string alias = std::string("t").append(std::to_string(t + 1));
    if (link < 0) {
      out << "\nCROSS JOIN " << sql[t]->name << " AS " << alias;
      continue;
    }
    out << "\nJOIN " << sql[t]->name << " AS " << alias << " ON ";
    // The last link + 1 columns of the previous table are matched with the first ones of this
    // table. With 3 attributes there and a link of 1, leftBase is 1: its second and third columns
    // meet the first and second here.
    const std::size_t leftBase =
        plan.tables[t - 1]->getAttributeCount() - static_cast<std::size_t>(link) - 1;
    for (std::size_t i = 0; i <= static_cast<std::size_t>(link); ++i) {
      out << (i ? " AND " : "") << column(t, i) << " = " << column(t - 1, leftBase + i);
    }
  }
  out << "\nORDER BY ";
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    out << (t ? ", " : "") << "t" << t + 1 << "." << Identifier(kRowColumn);
  }
  out << ";\n";
  CheckWritten(out);
}

}  // namespace

void WriteSqlScript(const JoinPlan& plan, std::ostream& out) {
  // Whatever can make the script fail is found before its first byte.
  for (const Table* table : plan.tables) RejectNul(*table);
  out << "-- " << CommentText(ResultHeader(plan)) << '\n';
  // One SQL table per distinct query table; names that some engine would
  // take for one another get a suffix.
  std::map<const Table*, SqlTable> tables;
  std::set<std::string> takenNames;
  // The pointers stay valid while the map grows, as std::map does not move its elements.
  std::vector<const SqlTable*> byPosition;
  for (const Table* table : plan.tables) {
    auto [entry, added] = tables.try_emplace(table);
    if (added) {
      std::string name(table->getName());
      // Each try starts from the original name: after A, a table named a becomes a_2, or a_3 if
      // that is taken.
      for (int suffix = 2; !takenNames.insert(Folded(name)).second; ++suffix) {
        name.assign(table->getName()).append("_").append(std::to_string(suffix));
      }
      entry->second.name = Identifier(name);
      entry->second.columns = ColumnNames(*table);
      WriteCreateTable(*table, entry->second, out);
      WriteRows(*table, entry->second, out);
    }
    byPosition.push_back(&entry->second);
  }
  WriteSelect(plan, byPosition, out);
}
