// The chained join.
//
// The query names tables T0, T1, ..., Tn in order. Each adjacent pair
// (left, right) is linked by the left table's last attribute name: the link
// column L is the first attribute of the right table with that name (-1 when
// there is none), and the pair shares its overlap of L + 1 columns: right
// column i, for i from 0 to L, pairs with left column (A - L - 1 + i), where
// A is the left table's attribute count. Only the last left attribute is
// matched by name; the other shared columns follow by position.
//
// A result row is T0's row as its line reads, then for each later table the
// fields of its matching row after the overlap, up to its last attribute.
// Rows come out depth-first, exactly as nested loops in query order produce
// them. Example, L = 1 for (Enrol, Offer) and -1 for (Offer, Shift):
//
//   Enrol 'ann,db,fall'   Offer 'db,fall,r1'   Shift 'am,4'
//                         Offer 'db,fall,r4'   Shift 'pm,3'
//   gives 'ann,db,fall,r1,am,4', 'ann,db,fall,r1,pm,3',
//         'ann,db,fall,r4,am,4', 'ann,db,fall,r4,pm,3'.
//
// Instead of trying every right row, each right table is indexed once by its
// first L + 1 fields (KeyIndex); a left row looks up the bytes of its last
// L + 1 fields and walks the matching right rows in ascending order, which
// is the order in which the nested loops would have met them. A cross
// product (L = -1) walks all right rows. The depth-first walk keeps one
// frame per level instead of recursing, so a query of any length runs in
// bounded stack, and finished rows go out in blocks, so memory does not grow
// with the result.
#include "join.h"

#include <algorithm>
#include <set>

#include "errors.h"
#include "stringutils.h"

namespace {

constexpr std::size_t kBlockSize = 1 << 20;

// Overlap of a pair: the number of columns it shares.
std::size_t Overlap(std::ptrdiff_t linkColumn) {
  return static_cast<std::size_t>(linkColumn + 1);
}

// True when the row has at least `wanted` fields.
bool HasFields(std::string_view row, std::size_t wanted) {
  std::size_t fields = 1;
  for (std::size_t at = row.find(','); fields < wanted && at != std::string_view::npos;
       at = row.find(',', at + 1)) {
    ++fields;
  }
  return fields >= wanted;
}

void CheckRows(const Table& table) {
  const std::size_t attributes = table.getAttributeCount();
  for (std::size_t row = 0; row < table.getRowCount(); ++row) {
    if (!HasFields(table.getRow(row), attributes)) {
      throw RunError(kExitBadInput,
                     messages::RowTooShort(table.getHeaderLine() + 1 + row,
                                           table.getName(), attributes,
                                           table.getFieldCount(row)));
    }
  }
}

void AppendEntry(const Table& table, std::size_t attribute, std::string& out) {
  out.append(table.getAttributeName(attribute))
      .append(" ")
      .append(table.getAttributeType(attribute));
}

}  // namespace

void ParseQueryTableNames(std::string_view queryLine,
                          std::vector<std::string_view>& names) {
  std::size_t open = queryLine.find('(');
  std::string_view list =
      open == std::string_view::npos ? queryLine : queryLine.substr(open + 1);
  std::size_t close = list.rfind(')');
  if (close == std::string_view::npos) {
    throw RunError(kExitBadInput, messages::QueryWithoutClosingParen());
  }
  list = list.substr(0, close);
  if (list.empty()) throw RunError(kExitBadInput, messages::QueryNamesNoTable());
  StringUtils::SplitPieces(list, ",", names);
}

std::ptrdiff_t LinkColumn(const Table& left, const Table& right) {
  if (left.getAttributeCount() == 0) return -1;
  std::string_view linkName = left.getAttributeName(left.getAttributeCount() - 1);
  for (std::size_t i = 0; i < right.getAttributeCount(); ++i) {
    if (right.getAttributeName(i) == linkName) return static_cast<std::ptrdiff_t>(i);
  }
  return -1;
}

void CheckJoinLimits(const JoinPlan& plan) {
  for (const Table* table : plan.tables) {
    if (table->getAttributeCount() == 0) {
      throw RunError(kExitBadInput, messages::TableWithoutAttributes(
                                        table->getHeaderLine(), table->getName()));
    }
  }
  for (std::size_t pair = 0; pair < plan.linkColumns.size(); ++pair) {
    const Table& left = *plan.tables[pair];
    const std::size_t overlap = Overlap(plan.linkColumns[pair]);
    if (overlap > left.getAttributeCount()) {
      throw RunError(kExitBadInput,
                     messages::OverlapTooWide(left.getHeaderLine(), left.getName(),
                                              left.getAttributeCount(),
                                              plan.tables[pair + 1]->getName(),
                                              overlap));
    }
  }
  std::set<const Table*> checked;
  for (const Table* table : plan.tables) {
    if (checked.insert(table).second) CheckRows(*table);
  }
}

std::string ResultHeader(const JoinPlan& plan) {
  std::string header = "result(";
  bool first = true;
  for (std::size_t t = 0; t < plan.tables.size(); ++t) {
    const Table& table = *plan.tables[t];
    std::size_t contributed = table.getAttributeCount();
    if (t < plan.linkColumns.size()) contributed -= Overlap(plan.linkColumns[t]);
    for (std::size_t attribute = 0; attribute < contributed; ++attribute) {
      if (!first) header.append(", ");
      first = false;
      AppendEntry(table, attribute, header);
    }
  }
  return header + ")";
}

ChainedJoin::ChainedJoin(JoinPlan plan) : plan_(std::move(plan)) {
  levels_.resize(plan_.tables.size());
  frames_.resize(plan_.tables.size());
  for (std::size_t depth = 1; depth < plan_.tables.size(); ++depth) {
    const Table& left = *plan_.tables[depth - 1];
    const Table& right = *plan_.tables[depth];
    const std::ptrdiff_t link = plan_.linkColumns[depth - 1];
    const std::size_t overlap = Overlap(link);
    Level& level = levels_[depth];
    level.table = &right;
    level.index = &indexFor(right, link);
    level.probed = link >= 0;
    level.probeFirst = left.getAttributeCount() - overlap;
    level.probeLast = left.getAttributeCount() - 1;
    level.payloadFirst = overlap;
    level.payloadLast = right.getAttributeCount() - 1;
  }
}

const KeyIndex& ChainedJoin::indexFor(const Table& table, std::ptrdiff_t linkColumn) {
  auto& index = indexes_[{&table, linkColumn}];
  if (!index) index = std::make_unique<KeyIndex>(table, linkColumn);
  return *index;
}

void ChainedJoin::writeRows(std::string_view lineEnd,
                            const std::function<void(std::string_view)>& write) {
  lineEnd_ = lineEnd;
  write_ = &write;
  resultRows_.reserve(kBlockSize + kBlockSize / 4);
  const Table& first = *plan_.tables.front();
  for (std::size_t row = 0; row < first.getRowCount(); ++row) {
    partialRow_.assign(first.getRow(row));
    if (levels_.size() == 1) {
      emitRow(levels_[0], 0);
    } else {
      extend(static_cast<std::uint32_t>(row));
    }
  }
  if (!resultRows_.empty()) write(resultRows_);
  resultRows_.clear();
}

void ChainedJoin::extend(std::uint32_t firstRow) {
  std::size_t depth = 1;
  open(depth, firstRow);
  while (depth > 0) {
    Frame& frame = frames_[depth];
    if (frame.next == frame.end) {
      --depth;
      continue;
    }
    const std::uint32_t row = *frame.next++;
    partialRow_.resize(frame.partialLength);
    appendPayload(levels_[depth], row, partialRow_);
    open(++depth, row);
  }
}

void ChainedJoin::open(std::size_t depth, std::uint32_t leftRow) {
  const Level& level = levels_[depth];
  std::span<const std::uint32_t> rows = level.index->find(
      level.probed ? plan_.tables[depth - 1]->getFields(leftRow, level.probeFirst,
                                                        level.probeLast)
                   : std::string_view());
  if (depth + 1 == levels_.size()) {
    for (std::uint32_t row : rows) emitRow(level, row);
    frames_[depth] = Frame{nullptr, nullptr, 0};
    return;
  }
  frames_[depth] = Frame{rows.data(), rows.data() + rows.size(), partialRow_.size()};
}

void ChainedJoin::appendPayload(const Level& level, std::uint32_t row,
                                std::string& out) const {
  if (level.payloadFirst > level.payloadLast) return;
  out.push_back(',');
  out.append(level.table->getFields(row, level.payloadFirst, level.payloadLast));
}

void ChainedJoin::emitRow(const Level& level, std::uint32_t row) {
  resultRows_.append(partialRow_);
  if (level.table != nullptr) appendPayload(level, row, resultRows_);
  resultRows_.append(lineEnd_);
  if (resultRows_.size() >= kBlockSize) {
    (*write_)(resultRows_);
    resultRows_.clear();
  }
}
