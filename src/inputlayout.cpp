/*
 * Reads the query line, skips one line, then loads tables from one shared reader until the text is
 * used up.
 */
#include "inputlayout.h"

#include "linereader.h"

void ReadInputLayout(std::string_view text, std::string_view& queryLine,
                     std::vector<Table>& tables) {
  LineReader input(text);
  std::string_view ignored;
  input.next(queryLine);
  input.next(ignored);
  for (;;) {
    // The copy reads ahead, so `input` stays before the header instead of past it.
    LineReader probe = input;
    std::string_view header;
    while (probe.next(header) && header.empty()) input = probe;
    if (input.atEnd()) break;
    Table table;
    table.load(input);
    tables.push_back(std::move(table));
  }
}
