// An input text held by a test together with the tables found in it.
#ifndef CHAINJOIN_TESTS_LOADEDINPUT_H_
#define CHAINJOIN_TESTS_LOADEDINPUT_H_

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "inputlayout.h"
#include "table.h"

// The tables of `input`, whose text the object keeps for as long as they
// are used.
struct Loaded {
  std::string text;
  std::vector<Table> tables;
  explicit Loaded(std::string input) : text(std::move(input)) {
    std::string_view query;
    ReadInputLayout(text, query, tables);
  }
};

#endif  // CHAINJOIN_TESTS_LOADEDINPUT_H_
