#include "heldlevels.h"

#include <algorithm>
#include <new>

#include "platform.h"

namespace {

// What holding the rows of `table` takes at most.
std::uint64_t HeldBytes(const TableExtent& table) {
  return table.rowsEnd - table.rowsBegin + table.rows * HeldRows::kRowCost;
}

}  // namespace

std::size_t HeldLevels::FirstHeld(const PlannedExtents& input, std::uint64_t budget) {
  const std::size_t last = input.plan.tables.size() - 1;
  const std::uint64_t room = std::min(budget / 2, MemoryLeft());
  std::uint64_t held = 0;
  std::size_t first = last + 1;
  for (std::size_t level = last; level >= 1; --level) {
    held += HeldBytes(input.extentOf(level));
    if (held > room) break;
    first = level;
  }
  return first;
}

void HeldLevels::hold(const SpillSetting& setting, std::size_t first) {
  const std::size_t last = setting.input.plan.tables.size() - 1;
  first_ = first;
  rows_.clear();
  rows_.resize(last + 1 - first);
  try {
    for (std::size_t level = last; level >= first; --level) {
      // Within a memory control group the kernel ends the process rather
      // than refuse it memory, so what is left is asked before each table.
      if (HeldBytes(setting.input.extentOf(level)) > MemoryLeft()) throw std::bad_alloc();
      auto rows = std::make_unique<HeldRows>(LinksOf(setting.input.plan, level), setting.hasher);
      const HeldRows* next = level < last ? rows_[level + 1 - first].get() : nullptr;
      SpillLevel(setting, level).holdWhole(*rows, next);
      rows_[level - first] = std::move(rows);
    }
  } catch (const std::bad_alloc&) {
    rows_.clear();
    throw;
  }
}
