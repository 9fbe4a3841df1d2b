#include "heldlevels.h"

#include <algorithm>
#include <new>

#include "platform.h"

std::size_t HeldLevels::FirstHeld(const PlannedExtents& input, std::uint64_t budget) {
  const std::size_t last = input.plan.tables.size() - 1;
  const std::uint64_t room = std::min(budget / 2, MemoryLeft());
  std::uint64_t held = 0;
  std::size_t first = last + 1;
  for (std::size_t level = last; level >= 1; --level) {
    const TableExtent& table = input.extentOf(level);
    held += table.rowsEnd - table.rowsBegin + table.rows * HeldRows::kRowCost;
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
