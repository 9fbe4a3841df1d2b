/*
 * Decides the table and column names that the SQL statements use, and turns arbitrary text into
 * quoted identifiers, literals and comment text. NameForSql tests each distinct table's name and
 * falls back to a numbered one, then has the columns named in the same spirit. The name tests and
 * the comment filter share one UTF-8 decoder, and names are compared in a form folded to
 * lower-case ASCII.
 */
#include "sqlnames.h"

#include <cstdint>
#include <cstring>
#include <map>
#include <set>

namespace {

constexpr std::size_t kMaxNameBytes = 63;  // Longer names are cut short by some engines.
constexpr std::string_view kReservedPrefix = "chainjoin_";
// Table names that engines keep for themselves: SQLite refuses them, and in
// PostgreSQL they would name system catalogs, which are searched first.
constexpr std::string_view kEnginePrefixes[] = {"sqlite_", "pg_"};

// Doubling the quote keeps it from ending the text early: it's in single quotes becomes 'it''s'.
std::string Quoted(std::string_view text, char quote) {
  std::string quoted(1, quote);
  for (char c : text) {
    quoted.push_back(c);
    if (c == quote) quoted.push_back(quote);
  }
  quoted.push_back(quote);
  return quoted;
}

// Identifiers compare without case in some engines.
std::string Folded(std::string_view name) {
  std::string folded(name);
  for (char& c : folded) {
    // Only ASCII letters change, whatever the locale; the bytes of multi-byte UTF-8 characters are
    // all 0x80 or above and pass through.
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return folded;
}

// Takes an unsigned char because a plain char may be signed, and bytes from 0x80 up would then be
// negative and count as control characters.
bool IsControl(unsigned char c) { return c < 0x20 || c == 0x7F; }

// The length of the well-formed UTF-8 sequence at the start of `text`, or 0.
std::size_t Utf8SequenceLength(std::string_view text) {
  const auto byte = [&text](std::size_t i) { return static_cast<unsigned char>(text[i]); };
  // Reads the first byte unchecked, so `text` must not be empty.
  const unsigned char lead = byte(0);
  if (lead < 0x80) return 1;
  std::size_t length = 0;
  unsigned char low = 0x80;   // Bounds of the second byte, which rule out
  unsigned char high = 0xBF;  // overlong forms, surrogates and values past U+10FFFF.
  if (lead >= 0xC2 && lead <= 0xDF) {
    length = 2;
  } else if (lead >= 0xE0 && lead <= 0xEF) {
    length = 3;
    if (lead == 0xE0) low = 0xA0;
    if (lead == 0xED) high = 0x9F;
  } else if (lead >= 0xF0 && lead <= 0xF4) {
    length = 4;
    if (lead == 0xF0) low = 0x90;
    if (lead == 0xF4) high = 0x8F;
  } else {
    return 0;
  }
  // The size test comes first, so that a sequence cut off by the end of the text is never read
  // past. E0 80 80 fails here, as 0x80 lies below the 0xA0 that E0 requires.
  if (text.size() < length || byte(1) < low || byte(1) > high) return 0;
  for (std::size_t i = 2; i < length; ++i) {
    if (byte(i) < 0x80 || byte(i) > 0xBF) return 0;
  }
  return length;
}

bool IsUsableName(std::string_view name) {
  if (name.empty() || name.size() > kMaxNameBytes || !IsUtf8(name)) return false;
  // Refusing this prefix also keeps columns apart from kRowColumn and kRestColumn, which both
  // begin with it.
  if (Folded(name.substr(0, kReservedPrefix.size())) == kReservedPrefix) return false;
  for (char c : name) {
    if (IsControl(static_cast<unsigned char>(c)) || c == '"' || c == '\\' || c == '`' || c == '.') {
      return false;
    }
  }
  return true;
}

bool IsUsableTableName(std::string_view name) {
  if (!IsUsableName(name)) return false;
  for (const std::string_view prefix : kEnginePrefixes) {
    if (Folded(name.substr(0, prefix.size())) == prefix) return false;
  }
  return true;
}

// All or nothing: one unusable or repeated name renumbers every column, so 'T(a int, A text)'
// gives c1 and c2. Replacing single names could clash with a column really called c2.
std::vector<std::string> ColumnNames(const Table& table) {
  std::set<std::string> seen;
  bool usable = true;
  for (std::size_t i = 0; i < table.getAttributeCount() && usable; ++i) {
    const std::string_view name = table.getAttributeName(i);
    usable = IsUsableName(name) && seen.insert(Folded(name)).second;
  }
  std::vector<std::string> columns;
  for (std::size_t i = 0; i < table.getAttributeCount(); ++i) {
    columns.push_back(usable ? std::string(table.getAttributeName(i))
                             : std::string("c").append(std::to_string(i + 1)));
  }
  return columns;
}

}  // namespace

SqlNames NameForSql(const JoinPlan& plan) {
  SqlNames names;
  std::map<const Table*, std::size_t> entryOf;
  std::set<std::string> taken;
  for (const Table* table : plan.tables) {
    // Tables are told apart by address, not name. The size taken here is the index the new entry
    // will get below, so tables X, Y, X give `atPosition` 0, 1, 0 and two entries.
    auto [found, added] = entryOf.try_emplace(table, names.tables.size());
    names.atPosition.push_back(found->second);
    if (!added) continue;
    SqlTable sql;
    sql.table = table;
    sql.number = names.tables.size() + 1;
    sql.name = std::string(table->getName());
    // Only a usable name reaches `taken`; of two names equal but for case, the first in the query
    // keeps its own.
    sql.renamed = !IsUsableTableName(sql.name) || !taken.insert(Folded(sql.name)).second;
    // Needs no entry in `taken`: own names with this prefix are refused, and the number is unique.
    if (sql.renamed) sql.name = std::string(kReservedPrefix) + "t" + std::to_string(sql.number);
    sql.columns = ColumnNames(*table);
    names.tables.push_back(std::move(sql));
  }
  return names;
}

std::string Identifier(std::string_view text) { return Quoted(text, '"'); }
std::string Literal(std::string_view text) { return Quoted(text, '\''); }

std::string CommentText(std::string_view text) {
  std::string comment;
  while (!text.empty()) {
    const std::size_t length = Utf8SequenceLength(text);
    const bool plain =
        length > 1 ||
        (length == 1 && !IsControl(static_cast<unsigned char>(text[0])) && text[0] != ';');
    if (plain) {
      comment.append(text.substr(0, length));
    } else {
      comment.push_back('?');
    }
    text.remove_prefix(length == 0 ? 1 : length);
  }
  return comment;
}

bool IsUtf8(std::string_view text) {
  while (!text.empty()) {
    // Runs of ASCII, the common case, are passed over 8 bytes at a time;
    // the test looks at every byte's high bit, whatever the byte order.
    while (text.size() >= 8) {
      std::uint64_t block;
      // Copied because the text may not be aligned for a direct 8-byte read.
      std::memcpy(&block, text.data(), 8);
      // The block stays unconsumed; the steps below take one character from it before blocks are
      // tried again.
      if (block & 0x8080808080808080ULL) break;
      text.remove_prefix(8);
    }
    if (text.empty()) break;
    if (static_cast<unsigned char>(text.front()) < 0x80) {
      text.remove_prefix(1);
      continue;
    }
    const std::size_t length = Utf8SequenceLength(text);
    if (length == 0) return false;
    text.remove_prefix(length);
  }
  return true;
}
