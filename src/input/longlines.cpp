/*
 * Shortens a long line while its bytes stream past, and later writes the full text out again.
 * start(), then feed() in file order, then finish() copy kept fields and short runs to the output,
 * while a run that grows too long is cut back out and from then on only counted. AppendExpanded
 * reads the numbers left in its place and fetches the bytes from the same file, which must not
 * have changed in between. PutNumber and GetNumber fix the number format that both directions
 * share.
 */
#include "longlines.h"

#include <algorithm>
#include <cstring>

#include "platform.h"

namespace {

constexpr std::size_t kNumberDigits = 16;
// The "\n" and the three numbers, 49 bytes; the commas that follow are not included.
constexpr std::size_t kReferenceBytes = 1 + 3 * kNumberDigits;
constexpr std::size_t kReadPiece = 1 << 20;  // Bytes of a reference read at once.

// Writes the highest digit first, padded to a fixed width, so that numbers need no separator: 255
// gives fourteen zeros, then "ff".
void PutNumber(std::uint64_t number, std::string& out) {
  static constexpr char kDigits[] = "0123456789abcdef";
  for (std::size_t i = kNumberDigits; i-- > 0;) out.push_back(kDigits[(number >> (4 * i)) & 0xF]);
}

std::uint64_t GetNumber(const char* digits) {
  std::uint64_t number = 0;
  for (std::size_t i = 0; i < kNumberDigits; ++i) {
    const char c = digits[i];
    number = number << 4 | static_cast<std::uint64_t>(c <= '9' ? c - '0' : c - 'a' + 10);
  }
  return number;
}

// Appends `bytes` to `block`, handing it to `flush` each time it reaches
// `blockBytes`, so that no block grows past that by more than it held.
void AppendInBlocks(std::string_view bytes, std::string& block, std::size_t blockBytes,
                    const std::function<void(std::string&)>& flush) {
  // Ends only because `flush` empties the block. With blockBytes 10, 7 bytes held and 15 to add, 3
  // fill the first block, 10 the second, and 2 stay behind unflushed.
  while (block.size() + bytes.size() >= blockBytes) {
    const std::size_t room = blockBytes - std::min(blockBytes, block.size());
    block.append(bytes.substr(0, room));
    bytes.remove_prefix(room);
    flush(block);
  }
  block.append(bytes);
}

// Appends the `length` bytes of `file` from `offset` to `block`, handing
// it to `flush` whenever it reaches `blockBytes`; false when a read failed.
bool AppendFromFile(int file, std::uint64_t offset, std::uint64_t length, std::string& block,
                    std::size_t blockBytes, const std::function<void(std::string&)>& flush) {
  while (length > 0) {
    const auto piece = static_cast<std::size_t>(std::min<std::uint64_t>(length, kReadPiece));
    const std::size_t before = block.size();
    block.resize(before + piece);
    // A short read fails too: the block was already grown by the whole piece.
    if (ReadAt(file, block.data() + before, piece, offset) != static_cast<std::ptrdiff_t>(piece)) {
      return false;
    }
    offset += piece;
    length -= piece;
    if (block.size() >= blockBytes) flush(block);
  }
  return true;
}

}  // namespace

void LineCondenser::start(const KeptFields& kept, std::uint64_t offset, std::string& out) {
  kept_ = &kept;
  out_ = &out;
  out.clear();
  at_ = offset;
  field_ = 0;
  last_ = 0;
  beginField();
}

// Opens field field_: a kept field is written as it is; another opens a run.
void LineCondenser::beginField() {
  inRun_ = !kept_->kept(field_);
  if (!inRun_) return;
  runFirst_ = field_;
  runBegin_ = at_;
  runLength_ = 0;
  runCommas_ = 0;
  runOut_ = out_->size();
  referred_ = false;
}

void LineCondenser::feed(const char* bytes, std::size_t size) {
  const char* const end = bytes + size;
  const auto append = [this](const char* from, const char* to) {
    const auto count = static_cast<std::size_t>(to - from);
    at_ += count;
    if (inRun_) {
      runLength_ += count;
      if (referred_) return;
      // The run's bytes so far are already in the output, so they are cut off again. From here on
      // only at_ and the counts move, which bounds the memory a run takes.
      if (runLength_ > kLeastReferred) {
        referred_ = true;
        out_->resize(runOut_);
        return;
      }
    }
    out_->append(from, count);
  };
  for (const char* at = bytes; at < end;) {
    const void* found = std::memchr(at, ',', static_cast<std::size_t>(end - at));
    const char* comma = found == nullptr ? end : static_cast<const char*>(found);
    append(at, comma);
    if (comma == end) break;
    at = comma + 1;
    const std::size_t next = field_ + 1;
    // A run also stops at the attribute count, so its commas count declared fields only. With 4
    // attributes and only field 1 kept, fields 2 and 3 form one run, and field 4 and all after it
    // another.
    if (inRun_ && !kept_->kept(next) && next != kept_->attributes) {
      append(comma, at);  // The run goes on.
      ++runCommas_;
      field_ = next;
    } else {
      if (inRun_) closeRun();
      out_->push_back(',');
      ++at_;
      field_ = next;
      beginField();
    }
  }
  // Remembered across calls, as finish() may come long after the "\r" was fed.
  if (size > 0) last_ = end[-1];
}

void LineCondenser::finish(bool atLineFeed) {
  if (atLineFeed && last_ == '\r') {
    // A referred run has no "\r" in the output to remove, only in its length.
    if (inRun_) --runLength_;
    if (!inRun_ || !referred_) out_->pop_back();
  }
  if (inRun_) closeRun();
}

void LineCondenser::closeRun() {
  if (!referred_) return;
  // Fields past the last attribute are never counted: no commas follow.
  const std::uint64_t commas = runFirst_ < kept_->attributes ? runCommas_ : 0;
  out_->push_back('\n');
  PutNumber(runBegin_, *out_);
  PutNumber(runLength_, *out_);
  PutNumber(commas, *out_);
  // A referred run of fields 2 to 4 gets two commas here, so field 5 is still found as field 5.
  out_->append(static_cast<std::size_t>(commas), ',');
}

bool HoldsReference(std::string_view text) {
  return std::memchr(text.data(), '\n', text.size()) != nullptr;
}

std::string WithoutReferences(std::string_view standIn) {
  std::string line;
  for (;;) {
    const std::size_t reference = std::min(standIn.find('\n'), standIn.size());
    line.append(standIn.substr(0, reference));
    if (reference == standIn.size()) return line;
    // The commas stay in `standIn` and are copied on the next pass.
    standIn.remove_prefix(reference + kReferenceBytes);
  }
}

bool AppendExpanded(std::string_view text, int file, std::string& block, std::size_t blockBytes,
                    const std::function<void(std::string&)>& flush) {
  for (;;) {
    const std::size_t reference = std::min(text.find('\n'), text.size());
    AppendInBlocks(text.substr(0, reference), block, blockBytes, flush);
    if (reference == text.size()) return true;
    const char* const numbers = text.data() + reference + 1;
    const std::uint64_t commas = GetNumber(numbers + 2 * kNumberDigits);
    if (!AppendFromFile(file, GetNumber(numbers), GetNumber(numbers + kNumberDigits), block,
                        blockBytes, flush)) {
      return false;
    }
    // The commas are skipped as well, since the bytes read from the file already contain them.
    text.remove_prefix(reference + kReferenceBytes + static_cast<std::size_t>(commas));
  }
}
