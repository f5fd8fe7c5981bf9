// The strict CSV reader: what it accepts, row by row, and what makes a whole text unusable.
#include "common/csv.h"

#include <gtest/gtest.h>

namespace csv {
namespace {

// A text that must be accepted, with the rows expected from it. Empty lines give no row, so there
// may be fewer rows than lines.
struct GoodCase {
  const char* name;
  std::string text;
  std::vector<Row> rows;
};

TEST(CsvReadAll, AcceptsWellFormedText) {
  // A CR belongs to a row end only before an LF or at the end of the text; elsewhere outside
  // quotes it is data. Inside quotes CR LF is stored as a plain LF, so a field may differ from its
  // source bytes.
  const GoodCase cases[] = {
      {"plain rows", "a,b,c\n1,2,3\n", {{"a", "b", "c"}, {"1", "2", "3"}}},
      {"CR LF row ends", "a,b\r\n1,2\r\n", {{"a", "b"}, {"1", "2"}}},
      {"no final line break", "a,b\n1,2", {{"a", "b"}, {"1", "2"}}},
      {"a CR right before the end", "a,b\r", {{"a", "b"}}},
      {"empty text", "", {}},
      {"comma inside quotes", "\"x,y\",z\n", {{"x,y", "z"}}},
      {"doubled quotes", "\"say \"\"hi\"\"\",z\n", {{"say \"hi\"", "z"}}},
      {"LF inside quotes", "\"l1\nl2\",z\n1,2\n", {{"l1\nl2", "z"}, {"1", "2"}}},
      {"CR LF inside quotes reads as LF", "\"l1\r\nl2\",z\r\n", {{"l1\nl2", "z"}}},
      {"lone CR is a character", "a\rb,c\n", {{"a\rb", "c"}}},
      {"empty lines skipped", "\n\na,b\n\n\r\n1,2\n\n", {{"a", "b"}, {"1", "2"}}},
      {"empty line inside quotes kept", "\"x\n\ny\",z\n", {{"x\n\ny", "z"}}},
      {"leading blanks belong to the field", " a,  b \n", {{" a", "  b "}}},
      {"trailing comma gives an empty field", "a,\n1,\n", {{"a", ""}, {"1", ""}}},
      {"empty quoted field", "\"\",x\n", {{"", "x"}}},
      {"quoted field closing the text", "a,\"b\"", {{"a", "b"}}},
      {"only commas", ",,\n", {{"", "", ""}}},
      {"hash is no comment", "#a,b\n", {{"#a", "b"}}},
  };
  for (const GoodCase& c : cases) {
    Result<std::vector<Row>> result = ReadAll(c.text);
    // The streamed part is evaluated only when the assertion fails, so the error isn't
    // dereferenced on success.
    ASSERT_TRUE(result.ok()) << c.name << ": " << *result.error;
    EXPECT_EQ(result.value, c.rows) << c.name;
  }
}

struct BadCase {
  const char* name;
  std::string text;
  std::string error;
};

TEST(CsvReadAll, RejectsTheWholeTextOnAnyError) {
  const BadCase cases[] = {
      {"quote inside an unquoted field", "a,b\nx\"y,z\n",
       "parse error on line 2, column 2: bare \" in non-quoted field"},
      {"blank before an opening quote", "a,b\n \"x\",z\n",
       "parse error on line 2, column 2: bare \" in non-quoted field"},
      {"text after a closing quote", "\"a\"b,c\n",
       "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
      {"quote never closed", "a,b\n\"x,y\nz\n",
       "parse error on line 4, column 1: extraneous or missing \" in quoted field"},
      {"CR then text after a closing quote", "\"a\"\rb,c\n",
       "parse error on line 1, column 4: extraneous or missing \" in quoted field"},
      {"more fields than the first row", "a,b\n1,2\n1,2,3\n4,5\n",
       "record on line 3: wrong number of fields (3, expected 2)"},
      {"fewer fields than the first row", "a,b,c\n\n1,2\n",
       "record on line 3: wrong number of fields (2, expected 3)"},
      {"field count counted after a multi-line field", "a,b\n\"x\ny\",z,w\n",
       "record on line 2: wrong number of fields (3, expected 2)"},
  };
  for (const BadCase& c : cases) {
    Result<std::vector<Row>> result = ReadAll(c.text);
    ASSERT_FALSE(result.ok()) << c.name;
    EXPECT_EQ(*result.error, c.error) << c.name;
    // Good rows read before the error must not be returned: a caller gets the whole text or
    // nothing.
    EXPECT_TRUE(result.value.empty()) << c.name;
  }
}

TEST(CsvForEachRow, HandsOutTheRowsOfReadAllOneByOne) {
  const std::string text = "a,b\r\n\n\"x,\"\"y\"\"\",z\n1,\"l1\r\nl2\"\n";
  std::vector<Row> seen;
  // The row comes as a mutable reference, so a callback may move its contents out; the reader must
  // still fill the next row correctly.
  EXPECT_EQ(ForEachRow(text, [&seen](Row& row) { seen.push_back(std::move(row)); }), std::nullopt);
  EXPECT_EQ(seen, ReadAll(text).value);
}

TEST(CsvForEachRow, ReportsTheProblemAfterTheRowsBeforeIt) {
  std::vector<Row> seen;
  const Error error =
      ForEachRow("a,b\n1,2\n1,2,3\n4,5\n", [&seen](Row& row) { seen.push_back(row); });
  EXPECT_EQ(error, "record on line 3: wrong number of fields (3, expected 2)");
  EXPECT_EQ(seen, (std::vector<Row>{{"a", "b"}, {"1", "2"}}));
}

TEST(CsvForEachRow, ReusesOneRowForEveryRow) {
  // What keeps a long ledger of tiny fields from costing thirty times its size.
  std::string text;
  for (int i = 0; i < 20000; ++i) text += "1,2,3,4,5,6,7,8,9,0\n";
  std::size_t rows = 0;
  const Row* first = nullptr;
  bool same_row = true;
  EXPECT_EQ(ForEachRow(text,
                       [&](Row& r) {
                         ++rows;
                         if (first == nullptr) first = &r;
                         // The address shows that one Row object is used throughout. The capacity
                         // bound shows it doesn't grow: ten fields fit in 16 slots, which doubling
                         // from one reaches after 1, 2, 4 and 8, while appending to uncleared rows
                         // would soon pass it.
                         same_row = same_row && &r == first && r.capacity() <= 16;
                       }),
            std::nullopt);
  EXPECT_EQ(rows, 20000u);
  EXPECT_TRUE(same_row);
}

}  // namespace
}  // namespace csv
