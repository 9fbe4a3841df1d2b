// The lines of a bundle's data files: a row's number, then each of its
// fields in double quotes.
#ifndef CHAINJOIN_DATALINES_H_
#define CHAINJOIN_DATALINES_H_

#include <cstddef>
#include <string>
#include <string_view>

// Appends the data line of row `number`, `row`, in a table of `last` + 1
// attributes: the number, then "," and each of fields 0 to `last` in
// double quotes, any '"' in it doubled, then the rest of the row from the
// "," after field `last` on (empty where there is none) as one more quoted
// field, and a line feed.
//   AppendDataLine(7, "a,b\"c,d", 1, out) appends 7,"a","b""c",",d" and "\n";
//   AppendDataLine(9, "a,b", 1, out) appends 9,"a","b","" and "\n".
void AppendDataLine(std::size_t number, std::string_view row, std::size_t last, std::string& out);

#endif  // CHAINJOIN_DATALINES_H_
