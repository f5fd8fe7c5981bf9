// Comma-separated values read strictly (RFC 4180), for files that other tools write and that we
// must not half-understand:
//   - fields are separated by commas; a field may be enclosed in double quotes, inside which a
//     quote is doubled and commas and line breaks are part of the field;
//   - a row ends with LF or CR LF (CR LF inside a quoted field is read as LF; a lone CR is an
//     ordinary character, except right before the end of the text, where it ends the row);
//   - a quote inside an unquoted field, or a quote in a quoted field that is neither doubled nor
//     closing (or a quoted field that never closes), is an error;
//   - every row must have as many fields as the first; empty lines are skipped; blanks at the
//     start of a field belong to the field; there are no comments.
// Any error makes the whole text unusable: no row is returned.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "common/error.h"

namespace csv {

using Row = std::vector<std::string>;

// Every row of `text`, or the first problem, e.g. `parse error on line 2, column 4: bare " in
// non-quoted field` or "record on line 3: wrong number of fields (9, expected 10)".
Result<std::vector<Row>> ReadAll(std::string_view text);

// The same reading one row at a time: `visit` gets each row as soon as it is complete (and may
// move from it), and the first problem is returned. Rows before a problem have been visited, so
// a caller that must not use part of a bad text acts on what it kept only when no error comes
// back. Memory stays at one row however long the text; ReadAll costs some forty bytes per
// field, which a file of tiny fields turns into thirty times its size.
Error ForEachRow(std::string_view text, const std::function<void(Row&)>& visit);

}  // namespace csv
