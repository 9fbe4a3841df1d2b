#include "errors.h"

#include <iostream>
#include <new>

#include "platform.h"
#include "progress.h"

int Fail(int exitCode, std::string_view message) {
  progress::Stop();
  std::cerr << message << std::endl;
  return exitCode;
}

// Exceptions other than these three are not caught here and pass on to the caller.
int RunReportingFailure(const std::function<void()>& body) {
  try {
    body();
  } catch (const RunError& error) {
    return Fail(error.exitCode(), error.what());
  } catch (const std::bad_alloc&) {
    return Fail(kExitOutOfMemory, messages::kOutOfMemory);
  } catch (const Interrupted& interrupt) {
    progress::Stop();
    // Does not return, so kExitOk below is reached only when `body` ended without throwing.
    EndByInterrupt(interrupt.signal);
  }
  return kExitOk;
}

namespace messages {
namespace {

// Names from the input are quoted byte for byte, except the control bytes,
// which a terminal would act on and a NUL would cut the message at: those
// show as \xNN. A name longer than this is cut short so that a message
// stays one readable line.
constexpr std::size_t kMaxQuoted = 60;

void AppendShown(char byte, std::string& out) {
  // Where char is signed, bytes from 0x80 on would be negative and fail the test below; as
  // unsigned they pass, so UTF-8 names stay readable.
  const auto value = static_cast<unsigned char>(byte);
  if (value >= 0x20 && value != 0x7F) {
    out.push_back(byte);
    return;
  }
  constexpr char kHex[] = "0123456789abcdef";
  // The high four bits pick the first digit, the low four the second: byte 0x1B gives 1 and 11,
  // shown as \x1b.
  out.append("\\x").push_back(kHex[value >> 4]);
  out.push_back(kHex[value & 0xF]);
}

std::string Quoted(std::string_view name) {
  std::string quoted = "'";
  // The limit counts bytes of the name, not characters shown: 60 control bytes become 240
  // characters.
  for (char byte : name.substr(0, kMaxQuoted)) AppendShown(byte, quoted);
  if (name.size() > kMaxQuoted) quoted.append("...");
  quoted.push_back('\'');
  return quoted;
}

// Returning a std::string lets the builders join literals and numbers to it with +.
std::string AtLine(std::size_t line) { return "Line " + std::to_string(line) + ": "; }

}  // namespace

std::string QueryWithoutClosingParen() {
  return AtLine(1) + "the query has no ')' to close its table list.";
}

std::string QueryNamesNoTable() { return AtLine(1) + "the query names no table."; }

std::string UnknownTable(std::string_view name) {
  return AtLine(1) + "the query names table " + Quoted(name) + ", which the input does not define.";
}

std::string TableWithoutAttributes(std::size_t line, std::string_view table) {
  return AtLine(line) + "table " + Quoted(table) +
         " has no attributes, so the query cannot use it.";
}

std::string OverlapTooWide(std::size_t line, std::string_view left, std::size_t leftAttributes,
                           std::string_view right, std::size_t overlap) {
  return AtLine(line) + "table " + Quoted(left) + " has " + std::to_string(leftAttributes) +
         " attributes, fewer than the " + std::to_string(overlap) +
         " columns it would share with table " + Quoted(right) + ".";
}

std::string RowTooShort(std::size_t line, std::string_view table, std::size_t attributes,
                        std::size_t fields) {
  return AtLine(line) + "table " + Quoted(table) + " has " + std::to_string(attributes) +
         " attributes, but this row has " + std::to_string(fields) + " fields.";
}

std::string TooManyRows(std::size_t line, std::string_view table) {
  return AtLine(line) + "table " + Quoted(table) + " has more rows than the tool can hold.";
}

std::string NulInSql(std::size_t line, std::string_view table) {
  return AtLine(line) + "table " + Quoted(table) + " holds a NUL byte, which SQL text cannot hold.";
}

std::string NotUtf8(std::size_t line, std::string_view table) {
  return AtLine(line) + "table " + Quoted(table) +
         " holds bytes that are not UTF-8: DuckDB cannot load them, and PostgreSQL only into a "
         "database of encoding SQL_ASCII.";
}

std::string TooManyTables(std::size_t tables, std::string_view engine, std::size_t limit,
                          std::size_t nestedLimit) {
  // `engine` is copied into a std::string because + does not join a string and a string_view.
  std::string note = AtLine(1) + "the query joins " + std::to_string(tables) + " tables; " +
                     std::string(engine) + " joins at most " + std::to_string(limit);
  // Zero means no separate limit for the nested form, so that clause is left out.
  if (nestedLimit != 0) note += ", and " + std::to_string(nestedLimit) + " in the nested form";
  return note + ".";
}

std::string TooManyColumns(std::size_t line, std::string_view table, std::size_t columns,
                           std::string_view engine, std::size_t limit) {
  return AtLine(line) + "table " + Quoted(table) + " needs " + std::to_string(columns) +
         " columns; " + std::string(engine) + " holds at most " + std::to_string(limit) + ".";
}

std::string RowsTooLong(std::size_t bytes, std::string_view engine, std::size_t limit) {
  return AtLine(1) + "result rows can reach " + std::to_string(bytes) + " bytes; " +
         std::string(engine) + " holds at most " + std::to_string(limit) + " bytes in a value.";
}

}  // namespace messages
