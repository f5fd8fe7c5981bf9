#include "common/csv.h"

#include <cstddef>

namespace csv {
namespace {

// A cursor over the text that knows its line and column for messages.
struct Cursor {
  std::string_view text;
  std::size_t at = 0;
  int line = 1;
  std::size_t line_start = 0;

  bool AtEnd() const { return at >= text.size(); }
  char Peek(std::size_t ahead = 0) const {
    return at + ahead < text.size() ? text[at + ahead] : '\0';
  }
  std::size_t Column() const { return at - line_start + 1; }

  // The length of the row end at the cursor: LF, CR LF, or a CR that closes the text; 0 when
  // there is none (the end of the text itself also ends a row, with length 0).
  std::size_t RowEndLength() const {
    if (AtEnd()) return 0;
    if (text[at] == '\n') return 1;
    if (text[at] == '\r') {
      if (at + 1 == text.size()) return 1;
      if (text[at + 1] == '\n') return 2;
    }
    return 0;
  }
  bool AtRowEnd() const { return AtEnd() || RowEndLength() > 0; }

  void SkipRowEnd() {
    const std::size_t length = RowEndLength();
    at += length;
    if (length > 0) NewLine();
  }
  void NewLine() {
    ++line;
    line_start = at;
  }
};

std::string ParseError(const Cursor& cursor, std::size_t column, std::string_view what) {
  return "parse error on line " + std::to_string(cursor.line) + ", column " +
         std::to_string(column) + ": " + std::string(what);
}

constexpr std::string_view kBareQuote = "bare \" in non-quoted field";
constexpr std::string_view kBadQuote = "extraneous or missing \" in quoted field";

// Reads one quoted field; the cursor is on its opening quote. Leaves the cursor after the
// closing quote.
Error ReadQuoted(Cursor& cursor, std::string& field) {
  ++cursor.at;
  for (;;) {
    // Plain text up to the next quote or line break goes over in one piece: a ledger of years of
    // tickets is read field by field, not character by character.
    const std::size_t stop = cursor.text.find_first_of("\"\r\n", cursor.at);
    const std::size_t end = stop == std::string_view::npos ? cursor.text.size() : stop;
    field.append(cursor.text.substr(cursor.at, end - cursor.at));
    cursor.at = end;
    if (cursor.AtEnd()) return ParseError(cursor, cursor.Column(), kBadQuote);
    const char c = cursor.text[cursor.at];
    if (c == '"') {
      if (cursor.Peek(1) == '"') {
        field += '"';
        cursor.at += 2;
        continue;
      }
      ++cursor.at;
      if (cursor.Peek() == ',' || cursor.AtRowEnd()) return std::nullopt;
      return ParseError(cursor, cursor.Column(), kBadQuote);
    }
    if (c == '\r' && cursor.Peek(1) == '\n') {
      field += '\n';
      cursor.at += 2;
      cursor.NewLine();
    } else {
      field += c;
      ++cursor.at;
      if (c == '\n') cursor.NewLine();
    }
  }
}

// Reads an unquoted field up to the next comma or row end.
Error ReadPlain(Cursor& cursor, std::string& field) {
  for (;;) {
    const std::size_t stop = cursor.text.find_first_of(",\"\r\n", cursor.at);
    const std::size_t end = stop == std::string_view::npos ? cursor.text.size() : stop;
    field.append(cursor.text.substr(cursor.at, end - cursor.at));
    cursor.at = end;
    if (cursor.AtRowEnd() || cursor.Peek() == ',') return std::nullopt;
    if (cursor.Peek() == '"') return ParseError(cursor, cursor.Column(), kBareQuote);
    // A CR that does not end the row is part of the field.
    field += cursor.text[cursor.at++];
  }
}

}  // namespace

Error ForEachRow(std::string_view text, const std::function<void(Row&)>& visit) {
  Cursor cursor{text};
  std::size_t first_row_size = 0;
  bool first = true;
  Row row;
  while (!cursor.AtEnd()) {
    if (cursor.RowEndLength() > 0) {  // an empty line
      cursor.SkipRowEnd();
      continue;
    }
    const int row_line = cursor.line;
    row.clear();
    for (;;) {
      std::string& field = row.emplace_back();
      Error error = cursor.Peek() == '"' ? ReadQuoted(cursor, field) : ReadPlain(cursor, field);
      if (error) return error;
      if (cursor.Peek() == ',' && !cursor.AtEnd()) {
        ++cursor.at;
        continue;
      }
      cursor.SkipRowEnd();
      break;
    }
    if (first) {
      first_row_size = row.size();
      first = false;
    } else if (row.size() != first_row_size) {
      return "record on line " + std::to_string(row_line) + ": wrong number of fields (" +
             std::to_string(row.size()) + ", expected " + std::to_string(first_row_size) + ")";
    }
    visit(row);
  }
  return std::nullopt;
}

Result<std::vector<Row>> ReadAll(std::string_view text) {
  std::vector<Row> rows;
  Error error = ForEachRow(text, [&rows](Row& row) { rows.push_back(std::move(row)); });
  if (error) return Fail<std::vector<Row>>(std::move(*error));
  return Ok(std::move(rows));
}

}  // namespace csv
