/*
 * Runs each sample text through ReadAndPlan in memory and through ScanAndPlan on a file of the
 * same bytes, and requires the same error text from both. When neither fails, the two plans must
 * also agree on link columns and, level by level, on row bytes and row counts.
 */
#include "plannedinput.h"

#include <gtest/gtest.h>

#include <string>

#include "inputfile.h"
#include "platform.h"
#include "reference.h"

namespace {

// Reading an input in memory and a block at a time from its file find the
// same first failure, or the same plan.
TEST(ScanAndPlan, FailsAndPlansAsReadAndPlanDoes) {
  const std::string inputs[] = {
      "result(A,B)\n\nA(a text, k text)\n1,x\n2\n\nB(k text)\nx\n",
      "result(A,B)\n\nA(a text, k text)\n1,x\n\nB(k text, v text)\nx,1\ny\n",
      "result(A,Z)\n\nA(a text)\n1\n",
      "result(A,B\n\nA(a text)\n1\n",
      "result(One,Wide)\n\nOne(k text)\n1\n\nWide(x text, y text, k text)\n1,2,3\n",
      "result(A,A)\r\nignored\r\nA(a text, b text)\r\n1,2\r\n\r\n\r\nB()\r\n",
      "result(A,B)\n\nA(a text)\nx\n\nB(a text, b text)\nx",
      "",
  };
  for (const std::string& text : inputs) {
    SCOPED_TRACE(text);
    PlannedInput held;
    const std::string inMemory = ErrorOf([&] { ReadAndPlan(text, held); });
    const InputFile written(text);
    const int file = OpenForReading(written.path().c_str());
    PlannedExtents scanned;
    EXPECT_EQ(ErrorOf([&] { EXPECT_TRUE(ScanAndPlan(file, scanned)); }), inMemory);
    CloseFile(file);
    // A failed input has no complete plan to compare, so equal error text is all that is asked of
    // it.
    if (inMemory != "no error") continue;
    ASSERT_EQ(scanned.plan.tables.size(), held.plan.tables.size());
    EXPECT_EQ(scanned.plan.linkColumns, held.plan.linkColumns);
    for (std::size_t level = 0; level < held.plan.tables.size(); ++level) {
      const TableExtent& extent = scanned.extentOf(level);
      const std::string_view rows = held.plan.tables[level]->getRowsText();
      // An extent is a half-open range of byte offsets in the file, so the same range of the text
      // must be the table's rows.
      EXPECT_EQ(text.substr(extent.rowsBegin, extent.rowsEnd - extent.rowsBegin), rows);
      EXPECT_EQ(extent.rows, held.plan.tables[level]->getRowCount());
    }
  }
}

}  // namespace
