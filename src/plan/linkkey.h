// The link between two adjacent query tables, as bytes of their row lines.
#ifndef CHAINJOIN_LINKKEY_H_
#define CHAINJOIN_LINKKEY_H_

#include <cstddef>

// How the rows of a query table meet those of the table before it. The
// right table's first `columns` columns pair, position by position, with
// the left table's last `columns` attributes, which start at its column
// `probeFirst`. Since no field holds a ",", a right row's key is a byte
// prefix of its line (its fields 0 to columns - 1 and the commas between
// them) and a left row's probe is the byte span of its fields probeFirst to
// probeFirst + columns - 1: the rows meet when the two spans are equal.
// Without shared columns (a cross product) every right row meets every left
// row.
//   Enrol(student, course, term), Offer(course, term, room): columns 2,
//   probeFirst 1; Offer's 'db,fall,r1' has key 'db,fall', Enrol's
//   'ann,db,fall' probe 'db,fall'.
struct LinkKey {
  std::size_t columns = 0;
  std::size_t probeFirst = 0;

  bool matchesAll() const { return columns == 0; }
  // The last field of a right row's key. REQUIRES: !matchesAll().
  std::size_t lastKeyField() const { return columns - 1; }
  // The left table's column that pairs with the right table's column i.
  std::size_t leftColumn(std::size_t i) const { return probeFirst + i; }
};

#endif  // CHAINJOIN_LINKKEY_H_
