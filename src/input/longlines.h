// Lines too long to hold, read from a file that stays open: a long line is
// held as a stand-in that keeps the fields a join compares and refers to
// the rest by where they lie in the file, and a text holding stand-ins is
// written out with the referred bytes read back in blocks.
//
// A stand-in has the line's fields in the same places. Its kept fields are
// the line's bytes. Each run of other fields is the line's bytes too while
// it is short; a longer run becomes a reference, "\n" and three numbers of
// 16 hexadecimal digits (where the run starts in the file, its length, and
// the commas that follow to keep the run's fields counted), then those
// commas. A line holds no "\n", so a reference is told by its first byte;
// it holds no ",", so fields are found in a stand-in as in its line, and a
// span of whole fields that a join takes, a key, a probe or a payload,
// never cuts a run.
#ifndef CHAINJOIN_LONGLINES_H_
#define CHAINJOIN_LONGLINES_H_

#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

// Which fields of a table's rows a long line keeps whole: two spans of
// fields, [firstBegin, firstEnd) and [secondBegin, secondEnd), which may be
// empty, within the table's `attributes` fields. A run of other fields
// never reaches across the last attribute.
struct KeptFields {
  std::size_t firstBegin = 0;
  std::size_t firstEnd = 0;
  std::size_t secondBegin = 0;
  std::size_t secondEnd = 0;
  std::size_t attributes = 1;

  bool kept(std::size_t field) const {
    return (field >= firstBegin && field < firstEnd) || (field >= secondBegin && field < secondEnd);
  }
};

// Builds the stand-in of one long line from its bytes, fed in order.
class LineCondenser {
 public:
  // Runs of other fields up to this many bytes are kept as they are.
  static constexpr std::uint64_t kLeastReferred = 64 << 10;

  // Starts the stand-in, in `out`, of a line whose first byte lies at
  // `offset` in the file.
  void start(const KeptFields& kept, std::uint64_t offset, std::string& out);
  // Adds the line's next bytes, which hold no "\n".
  void feed(const char* bytes, std::size_t size);
  // Ends the stand-in; where the line ended at a "\n", a "\r" right before
  // it is not part of the line.
  void finish(bool atLineFeed);

 private:
  void beginField();
  void closeRun();

  const KeptFields* kept_ = nullptr;
  std::string* out_ = nullptr;
  std::uint64_t at_ = 0;  // The file offset of the next byte fed.
  std::size_t field_ = 0;
  bool inRun_ = false;           // Whether the field is one of a run of other fields,
  std::size_t runFirst_ = 0;     // which begins with this field,
  std::uint64_t runBegin_ = 0;   // whose first byte lies here,
  std::uint64_t runLength_ = 0;  // with these bytes so far,
  std::uint64_t runCommas_ = 0;  // these commas among them,
  std::size_t runOut_ = 0;       // and which starts here in the stand-in.
  bool referred_ = false;        // Whether the run is too long to keep.
  char last_ = 0;                // The last byte fed.
};

// Whether `text` holds a reference.
bool HoldsReference(std::string_view text);

// The stand-in `standIn` with each reference taken out and its commas
// left: a line whose fields stand where the stand-in's do, those of a
// referred run empty, and that holds no "\n".
std::string WithoutReferences(std::string_view standIn);

// Appends `text` to `block`, each reference replaced by the bytes it refers
// to, read from `file`; whenever `block` reaches `blockBytes` on the way,
// hands it to `flush`, which leaves it empty. False when a read failed.
bool AppendExpanded(std::string_view text, int file, std::string& block, std::size_t blockBytes,
                    const std::function<void(std::string&)>& flush);

#endif  // CHAINJOIN_LONGLINES_H_
