#include "sqlquery.h"

#include <cstddef>
#include <utility>

#include "linkkey.h"

namespace {

// The two SQL dialects a query is written in.
enum class SqlDialect {
  kStandard,    // SQLite, DuckDB, PostgreSQL: || and JOIN ... USING.
  kClickHouse,  // concat() and ALL INNER JOIN ... USING.
};

std::string Numbered(std::string_view stem, std::size_t number) {
  return std::string(stem).append(std::to_string(number));
}

// Appends to `terms` what query table `position` adds to a result row,
// each field as column(attribute), with the "," before it.
template <class Column>
void AppendPayload(const JoinPlan& plan, std::size_t position, Column column,
                   std::vector<std::string>& terms) {
  const std::size_t attributes = plan.tables[position]->getAttributeCount();
  // Starts past the shared columns, whose values the row already has from the table before. With
  // four attributes, one of them shared, this adds three commas and three values; with all shared,
  // nothing.
  for (std::size_t a = plan.sharedColumns(position); a < attributes; ++a) {
    terms.push_back(Literal(","));
    terms.push_back(column(a));
  }
}

// The terms of the first table's part of a result row: its attributes with
// "," between them, then its fields past them.
template <class Column>
std::vector<std::string> FirstTableTerms(const Table& table, Column column) {
  std::vector<std::string> terms;
  for (std::size_t a = 0; a < table.getAttributeCount(); ++a) {
    if (a > 0) terms.push_back(Literal(","));
    terms.push_back(column(a));
  }
  // One past the last attribute stands for kRestColumn. It gets no "," term, since its value
  // brings its own.
  terms.push_back(column(table.getAttributeCount()));
  return terms;
}

// A single term is returned bare in both dialects: a level whose table adds nothing to the row
// selects plain s. `terms` must not be empty, see ConcatTerms.
std::string Concat(const std::vector<std::string>& terms, SqlDialect dialect) {
  if (dialect == SqlDialect::kStandard || terms.size() == 1) {
    return ConcatTerms(terms, 0, terms.size());
  }
  std::string call = "concat(";
  for (std::size_t i = 0; i < terms.size(); ++i) call.append(i ? ", " : "").append(terms[i]);
  return call + ")";
}

// Column `attribute` of a named table, kRestColumn for one past the last.
std::string NamedColumn(const SqlTable& sql, std::size_t attribute) {
  return Identifier(attribute < sql.columns.size() ? std::string_view(sql.columns[attribute])
                                                   : kRestColumn);
}

// Writes the nested SELECTs level by level; see NestedSelect.
class NestedWriter {
 public:
  // Keeps references to the plan and the names, so both have to outlive the writer.
  NestedWriter(const JoinPlan& plan, const SqlNames& names, SqlDialect dialect, TableSource source)
      : plan_(plan), names_(names), dialect_(dialect), source_(std::move(source)) {}

  std::string select() const {
    std::string text = "SELECT s AS result\nFROM ";
    appendLevel(plan_.tables.size() - 1, "", text);
    return text.append(" AS q\nORDER BY ").append(rowNumbers()).append(";\n");
  }

  std::string views(std::string_view levelStem, std::string_view chainName) const {
    const std::size_t count = plan_.tables.size();
    std::string text;
    for (std::size_t position = 0; position < count; ++position) {
      text.append("CREATE VIEW " + Numbered(levelStem, position + 1) + " AS\n");
      if (position == 0) {
        text.append(firstLevel(""));
      } else {
        text.append(joinHead(position, "  ")).append(Numbered(levelStem, position));
        text.append(joinTail(position, "  "));
      }
      text.append(";\n");
    }
    return text + "CREATE VIEW " + std::string(chainName) + " AS\nSELECT " + rowNumbers() +
           ", s AS result FROM " + Numbered(levelStem, count) + ";\n";
  }

 private:
  std::string rowNumbers() const { return RowNumbers(plan_.tables.size()); }

  // Appends level `position` to `text` as a parenthesised SELECT, indented
  // by `indent`. Each level is written where it goes, so that a chain's
  // query takes time in proportion to its length.
  void appendLevel(std::size_t position, const std::string& indent, std::string& text) const {
    text.push_back('(');
    if (position == 0) {
      text.append(firstLevel(indent));
    } else {
      const std::string inner = indent + "  ";
      text.append(joinHead(position, inner));
      appendLevel(position - 1, inner, text);
      text.append(joinTail(position, inner));
    }
    text.push_back(')');
  }

  // The SELECT of level `position` > 0, which joins the rows of the level
  // before with table `position`, up to where the level before is read
  // from; its lines after the first are indented by `indent`.
  std::string joinHead(std::size_t position, const std::string& indent) const {
    std::vector<std::string> terms = {"s"};
    AppendPayload(
        plan_, position, [&](std::size_t a) { return carried(position, a); }, terms);
    std::string text = "SELECT ";
    for (std::size_t t = 1; t <= position + 1; ++t) text.append(Numbered("r", t)).append(", ");
    text.append(Concat(terms, dialect_)).append(" AS s").append(nextKey(position));
    return text.append("\n" + indent + "FROM ");
  }

  // The rest of that SELECT, after the level before.
  std::string joinTail(std::size_t position, const std::string& indent) const {
    std::string text = " AS " + Numbered("l", position);
    const bool cross = plan_.sharedColumns(position) == 0;
    text.append("\n" + indent + joinWord(cross) + rightSide(position) + " AS " +
                Numbered("t", position + 1));
    if (!cross) text.append(" USING (" + keyList(position) + ")");
    return text;
  }

  std::string firstLevel(const std::string& indent) const {
    const SqlTable& sql = names_.at(0);
    const auto column = [&sql](std::size_t a) { return NamedColumn(sql, a); };
    std::string text = "SELECT " + Identifier(kRowColumn) + " AS r1, " +
                       Concat(FirstTableTerms(*sql.table, column), dialect_) + " AS s";
    // With a single table there is no link 1 to ask for, and no key is needed.
    if (plan_.tables.size() > 1) {
      const LinkKey link = plan_.link(1);
      for (std::size_t i = 0; i < link.columns; ++i) {
        text.append(", " + column(link.leftColumn(i)) + " AS " + key(1, i));
      }
    }
    return text + "\n" + indent + "  FROM " + source_(0);
  }

  // ALL tells ClickHouse to keep every matching row of the right-hand table, as a plain JOIN does
  // in the other engines.
  std::string joinWord(bool cross) const {
    if (cross) return "CROSS JOIN ";
    return dialect_ == SqlDialect::kClickHouse ? "ALL INNER JOIN " : "JOIN ";
  }

  // Table `position` with its row number, key and other columns renamed.
  std::string rightSide(std::size_t position) const {
    const SqlTable& sql = names_.at(position);
    std::string text = "(SELECT " + Identifier(kRowColumn) + " AS " + Numbered("r", position + 1);
    for (std::size_t a = 0; a < sql.columns.size(); ++a) {
      text.append(", " + NamedColumn(sql, a) + " AS " + carried(position, a));
    }
    return text + " FROM " + source_(position) + ")";
  }

  // The name under which attribute `a` of table `position` leaves its level.
  std::string carried(std::size_t position, std::size_t a) const {
    // Shared columns come first in the table, so an index below their number means a key. The
    // number after the underscore is the attribute's place counted from 1 in either case.
    if (a < plan_.sharedColumns(position)) return key(position, a);
    return Numbered("v", position + 1).append("_").append(std::to_string(a + 1));
  }

  // Shared column `i` between tables `position` - 1 and `position`.
  static std::string key(std::size_t position, std::size_t i) {
    return Numbered("k", position + 1).append("_").append(std::to_string(i + 1));
  }

  std::string keyList(std::size_t position) const {
    std::string list;
    for (std::size_t i = 0; i < plan_.sharedColumns(position); ++i) {
      list.append(i ? ", " : "").append(key(position, i));
    }
    return list;
  }

  // The key that level `position` offers the next table, as select items.
  std::string nextKey(std::size_t position) const {
    // The last level has no next table to serve.
    if (position + 1 >= plan_.tables.size()) return "";
    std::string items;
    const LinkKey link = plan_.link(position + 1);
    for (std::size_t i = 0; i < link.columns; ++i) {
      // The link names columns of this table, which here go by their carried names: if table 3 is
      // joined on the third attribute of table 2, this adds v2_3 AS k3_1. A link of no columns
      // adds nothing.
      items.append(", " + carried(position, link.leftColumn(i)) + " AS " + key(position + 1, i));
    }
    return items;
  }

  const JoinPlan& plan_;
  const SqlNames& names_;
  const SqlDialect dialect_;
  const TableSource source_;
};

}  // namespace

std::string CreateTable(const SqlTable& sql, SqlSchema schema, std::string_view localName) {
  const Table& table = *sql.table;
  const bool clickHouse = schema == SqlSchema::kClickHouse;
  // COLLATE "C" makes PostgreSQL compare the text by its bytes, whatever the database's locale.
  const std::string text = clickHouse                         ? " String"
                           : schema == SqlSchema::kPostgreSql ? " TEXT COLLATE \"C\" NOT NULL"
                                                              : " TEXT NOT NULL";
  std::string out;
  if (sql.renamed) out.append("-- table " + CommentText(table.getName()) + "\n");
  // Only ClickHouse uses `localName`: there the rows lie in a table of that name, and the table's
  // own name is left for a view or Distributed table over it.
  out.append("CREATE TABLE " + Identifier(clickHouse ? localName : sql.name) + " (\n  " +
             Identifier(kRowColumn) + (clickHouse ? " UInt64" : " BIGINT NOT NULL") + ",\n");
  for (std::size_t i = 0; i < sql.columns.size(); ++i) {
    // The comma stands before the "--", which would swallow it otherwise. Each of these lines can
    // end in one because the rest column follows last.
    out.append("  " + Identifier(sql.columns[i]) + text + ",  -- " +
               CommentText(table.getAttributeName(i)) + " " +
               CommentText(table.getAttributeType(i)) + "\n");
  }
  out.append("  " + Identifier(kRestColumn) + text + "\n)");
  if (clickHouse) out.append(" ENGINE = MergeTree ORDER BY " + Identifier(kRowColumn));
  return out + ";\n";
}

// Splits the terms in halves instead of chaining them, so 1,000 terms nest 10 deep and not 999;
// engines such as SQLite limit an expression's depth. The grouping does not change the string.
// `last` must be greater than `first`: an empty range would recurse without end.
std::string ConcatTerms(const std::vector<std::string>& terms, std::size_t first,
                        std::size_t last) {
  if (last - first == 1) return terms[first];
  const std::size_t middle = first + (last - first) / 2;
  std::string text = "(";
  text.append(ConcatTerms(terms, first, middle)).append(" || ");
  return text.append(ConcatTerms(terms, middle, last)).append(")");
}

std::string FlatSelect(const JoinPlan& plan, const SqlNames& names) {
  const auto column = [&names](std::size_t position, std::size_t a) {
    // Columns are named through the alias of their position, so a table used twice is told apart
    // as, say, t1 and t3.
    return Numbered("t", position + 1) + "." + NamedColumn(names.at(position), a);
  };
  std::vector<std::string> terms =
      FirstTableTerms(*plan.tables[0], [&](std::size_t a) { return column(0, a); });
  for (std::size_t t = 1; t < plan.tables.size(); ++t) {
    AppendPayload(
        plan, t, [&](std::size_t a) { return column(t, a); }, terms);
  }
  std::string text = "SELECT " + ConcatTerms(terms, 0, terms.size()) + " AS " +
                     Identifier("result") + "\nFROM " + Identifier(names.at(0).name) + " AS t1";
  for (std::size_t t = 1; t < plan.tables.size(); ++t) {
    const std::string table = Identifier(names.at(t).name) + " AS " + Numbered("t", t + 1);
    const LinkKey link = plan.link(t);
    // Without a shared column there is no condition to write after ON, and every pair of rows
    // matches.
    if (link.matchesAll()) {
      text.append("\nCROSS JOIN " + table);
      continue;
    }
    text.append("\nJOIN " + table + " ON ");
    // Each table is compared only with the one right before it: its column i with the column the
    // link names there.
    for (std::size_t i = 0; i < link.columns; ++i) {
      text.append(i ? " AND " : "")
          .append(column(t, i) + " = " + column(t - 1, link.leftColumn(i)));
    }
  }
  text.append("\nORDER BY ");
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    text.append(t ? ", " : "").append(Numbered("t", t + 1) + "." + Identifier(kRowColumn));
  }
  return text + ";\n";
}

// For 3 gives r1, r2, r3, the names under which NestedWriter carries the row numbers. Changing one
// means changing the other.
std::string RowNumbers(std::size_t tables) {
  std::string rows;
  for (std::size_t t = 1; t <= tables; ++t) rows.append(t > 1 ? ", " : "").append(Numbered("r", t));
  return rows;
}

std::string NestedSelect(const JoinPlan& plan, const SqlNames& names) {
  const auto byName = [&names](std::size_t position) {
    return Identifier(names.at(position).name);
  };
  return NestedWriter(plan, names, SqlDialect::kStandard, byName).select();
}

// `source` decides which table each position reads, and its text is put into FROM as it comes, so
// any quoting is up to the caller.
std::string ChainViews(const JoinPlan& plan, const SqlNames& names, const TableSource& source,
                       std::string_view levelStem, std::string_view chainName) {
  return NestedWriter(plan, names, SqlDialect::kClickHouse, source).views(levelStem, chainName);
}
