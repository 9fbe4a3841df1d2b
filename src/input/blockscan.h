// Finding an input's table blocks: the maximal runs of non-empty lines
// after line 2, the first line of each its header and the others its rows.
#ifndef CHAINJOIN_BLOCKSCAN_H_
#define CHAINJOIN_BLOCKSCAN_H_

#include <cstddef>
#include <cstdint>
#include <string_view>

#include "inputextents.h"

// The segments worth scanning `bytes` of text in at once: one for each MB,
// at most `workers`, at least 1. Smaller ones cost more in threads than
// they save.
std::size_t SegmentsFor(std::uint64_t bytes, std::size_t workers);

// Adds the table blocks of an input's text to `extents`, the text given a
// window at a time, in order: each window is cut at line starts into
// segments scanned at the same time, whose runs of non-empty lines are then
// joined into tables, a run that starts a segment or a window continuing
// the table open at the end of the one before.
class BlockScan {
 public:
  // The text's first line is line `firstLine`. With `copyHeaders` each
  // table keeps a copy of its header, for a text that does not stay in
  // memory; without, only where the header lies.
  BlockScan(InputExtents& extents, std::size_t firstLine, bool copyHeaders);

  // Adds `window`, the text's next bytes, which start at `offset` in the
  // file and end at a line end or at the text's end, scanned in at most
  // `segments` pieces at once.
  void add(std::string_view window, std::uint64_t offset, std::size_t segments);

  // Whether the text's next line would be a row of the table open at the
  // end of the text so far.
  bool inTable() const { return open_; }

  // Adds the text's next line, a row of the open table, as [start, end) of
  // the file, line end included, with `fields` fields, without its bytes.
  // REQUIRES: inTable().
  void addLongRow(std::uint64_t start, std::uint64_t end, std::size_t fields) {
    addRow(nextLine_++, fields, start, end);
  }

 private:
  struct Run;
  struct Segment;

  void addSegment(const Segment& segment);
  void startTable(const Run& run, std::size_t line);
  void addRow(std::size_t line, std::size_t fields, std::uint64_t start, std::uint64_t end);
  void addRest(const Run& run, std::size_t line);
  void noteFields(std::size_t line, std::size_t fields);
  void mark(std::uint64_t start, std::size_t row);

  InputExtents& extents_;
  std::size_t nextLine_;  // The number of the next window's first line.
  const bool copyHeaders_;
  bool open_ = false;  // Whether the line before the next is a table's.
  std::size_t attributes_ = 0;
  std::uint64_t spacing_ = kRowMarkSpacing;
};

#endif  // CHAINJOIN_BLOCKSCAN_H_
