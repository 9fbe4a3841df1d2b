// The plan of a query: which tables it joins, linked by which columns.
#ifndef CHAINJOIN_QUERYPLAN_H_
#define CHAINJOIN_QUERYPLAN_H_

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "linkkey.h"
#include "table.h"

// The tables of a query in query order, and for each adjacent pair the link
// column: the index, in the right table, of the first attribute named like
// the left table's last attribute, or -1 when there is none.
//
// Table `level` (from 0) shares its first sharedColumns(level) columns with
// the table before it, as link(level) says. The first table shares none,
// nor does a table whose pair has no link column (the pair is then a cross
// product).
//   Enrol(student, course, term), Offer(course, term, room): link column 1,
//   so Offer shares 2 columns, its column 0 pairing with Enrol's column 1.
struct JoinPlan {
  std::vector<const Table*> tables;
  std::vector<std::ptrdiff_t> linkColumns;

  std::size_t sharedColumns(std::size_t level) const {
    return level == 0 ? 0 : static_cast<std::size_t>(linkColumns[level - 1] + 1);
  }
  // How the rows of table `level` meet those of the table before it.
  // REQUIRES: 0 < level; sharedColumns(level) <= the attribute count of
  // table level - 1.
  LinkKey link(std::size_t level) const {
    const std::size_t columns = sharedColumns(level);
    return LinkKey{columns, tables[level - 1]->getAttributeCount() - columns};
  }
};

// The plan of the query on `queryLine` over `tables`: each name finds the
// first table of that name. Throws RunError (exit code 3) naming the line
// and table when the query cannot be evaluated (see ParseQueryTableNames
// and CheckJoinLimits, and a name that no table bears).
// REQUIRES: `tables` outlives the plan.
JoinPlan PlanQuery(std::string_view queryLine, const std::vector<Table>& tables);

// Appends to `names` the table names of a query line: the text between its
// first "(" and the last ")" after it, cut at ",". Names keep their blanks;
// the word before "(" and the text after ")" are ignored.
//   'result(R,S)' gives "R", "S";  'x(R, S) y' gives "R", " S";
//   'result(R)' gives "R";  'R,S)' gives "R", "S".
// Throws RunError (exit code 3) when the ")" is missing or no name is given.
void ParseQueryTableNames(std::string_view queryLine, std::vector<std::string_view>& names);

// The link column of the pair (left, right); -1 when `left` has no
// attribute or `right` none of its last attribute's name.
std::ptrdiff_t LinkColumn(const Table& left, const Table& right);

// Throws RunError (exit code 3) naming the input line when the plan cannot
// be evaluated: a query table without attributes, a pair sharing more
// columns than its left table has, or a row of a query table with fewer
// fields than its table has attributes.
void CheckJoinLimits(const JoinPlan& plan);

// 'result(' then one "name type" entry per result column, ", " between
// them, then ')'. REQUIRES: CheckJoinLimits(plan) passed.
std::string ResultHeader(const JoinPlan& plan);

#endif  // CHAINJOIN_QUERYPLAN_H_
