// The bench ledger's CSV reader (csv::ReadAll), and the ledger lookup on top of it:
//   - every row of an accepted text has as many fields as the first;
//   - the rows rebuild the input's fields: the bytes of the fields, in order, are the bytes of the
//     input apart from separators, quotes and line ends, and the input has an even number of
//     quotes, at least two for each quote inside a field;
//   - a text without quotes reads exactly as its non-empty lines split at commas, and is rejected
//     exactly when two of those lines have different numbers of fields;
//   - the rows written in canonical RFC 4180 form (CR LF, quotes only where needed) and read
//     again are the same rows (but for the documented CR LF to LF inside quotes), also with LF
//     line ends;
//   - the ledger lookup on that text changes the payload only when the text is accepted, and then
//     copies the fields of one ticket row with at least ten fields.
#include <sys/mman.h>
#include <unistd.h>

#include "common/csv.h"
#include "fuzz_support.h"
#include "sondrel/ledger.h"

namespace {

bool Structural(char c) { return c == ',' || c == '"' || c == '\r' || c == '\n'; }

std::string Content(std::string_view text) {
  std::string out;
  for (char c : text) {
    if (!Structural(c)) out += c;
  }
  return out;
}

// The reading of a text without quotes: lines end at LF (a CR before it belongs to the line end,
// as does a CR that closes the text), empty lines are skipped, fields end at commas.
std::optional<std::vector<csv::Row>> ReadUnquoted(std::string_view text) {
  std::vector<csv::Row> rows;
  std::size_t start = 0;
  while (start < text.size()) {
    std::size_t end = text.find('\n', start);
    std::string_view line = text.substr(start, end == std::string_view::npos ? end : end - start);
    start = end == std::string_view::npos ? text.size() : end + 1;
    if (line.ends_with('\r')) line.remove_suffix(1);
    if (line.empty()) continue;
    csv::Row row;
    for (std::size_t from = 0;;) {
      const std::size_t comma = line.find(',', from);
      row.emplace_back(line.substr(from, comma == std::string_view::npos ? comma : comma - from));
      if (comma == std::string_view::npos) break;
      from = comma + 1;
    }
    if (!rows.empty() && row.size() != rows.front().size()) return std::nullopt;
    rows.push_back(std::move(row));
  }
  return rows;
}

std::string Canonical(const std::vector<csv::Row>& rows, std::string_view line_end) {
  std::string out;
  for (const csv::Row& row : rows) {
    for (std::size_t i = 0; i < row.size(); ++i) {
      if (i > 0) out += ',';
      const std::string& field = row[i];
      // A lone empty field is quoted, or the row would be an empty line.
      const bool quote =
          field.find_first_of(",\"\r\n") != std::string::npos || (field.empty() && row.size() == 1);
      if (!quote) {
        out += field;
        continue;
      }
      out += '"';
      for (char c : field) {
        if (c == '"') out += '"';
        out += c;
      }
      out += '"';
    }
    out += line_end;
  }
  return out;
}

// The rows as they read back once written: the reader takes a CR LF inside a quoted field for a
// LF, so a field that holds CR LF (the input had CR CR LF there) comes back with LF.
std::vector<csv::Row> LineFeedsOnly(std::vector<csv::Row> rows) {
  for (csv::Row& row : rows) {
    for (std::string& field : row) {
      for (std::size_t at = field.find("\r\n"); at != std::string::npos;
           at = field.find("\r\n", at)) {
        field.erase(at, 1);
        ++at;
      }
    }
  }
  return rows;
}

// The ledger lookup on `text`, read from a file that lives only in memory.
// The three ticket fields start as `mark`.
sondrel::TelemetryPayload Enriched(std::string_view text, const std::string& serial,
                                   const std::string& mark) {
  sondrel::TelemetryPayload payload;
  payload.Serial = serial;
  payload.TicketId = payload.Technician = payload.BenchActions = mark;
  const int fd = memfd_create("ledger", MFD_CLOEXEC);
  FUZZ_REQUIRE(fd >= 0, "memfd_create failed");
  FUZZ_REQUIRE(write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()),
               "writing the in-memory ledger failed");
  sondrel::ActiveConfig config;
  config.AllowCustPII = true;
  sondrel::enrichFromBenchLedger(payload, config, "/proc/self/fd/" + std::to_string(fd));
  close(fd);
  return payload;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text = fuzz_support::Text(data, size);
  const Result<std::vector<csv::Row>> read = csv::ReadAll(text);

  if (text.find('"') == std::string_view::npos) {
    const std::optional<std::vector<csv::Row>> expected = ReadUnquoted(text);
    FUZZ_REQUIRE(read.ok() == expected.has_value(), "a text without quotes judged wrongly");
    if (expected) FUZZ_REQUIRE(read.value == *expected, "a text without quotes read wrongly");
  }

  const std::string serial = size % 2 == 0 ? "" : "C02XK0ABJGH5";
  // Two runs with different starting values: a field that kept its start in both was left alone.
  const sondrel::TelemetryPayload payload = Enriched(text, serial, "mark one");
  const sondrel::TelemetryPayload other = Enriched(text, serial, "mark two");
  auto untouched = [](const sondrel::TelemetryPayload& p, std::string_view mark) {
    return p.TicketId == mark && p.Technician == mark && p.BenchActions == mark &&
           p.Customer.empty() && p.CustomerName.empty();
  };
  const bool changed = !untouched(payload, "mark one") || !untouched(other, "mark two");
  if (changed) {
    FUZZ_REQUIRE(payload.TicketId == other.TicketId && payload.Technician == other.Technician &&
                     payload.BenchActions == other.BenchActions &&
                     payload.Customer == other.Customer && payload.Customer == payload.CustomerName,
                 "the lookup changed the payload halfway");
  }

  if (!read.ok()) {
    FUZZ_REQUIRE(!read.error->empty() && read.value.empty(), "a rejection with rows or no reason");
    FUZZ_REQUIRE(!changed, "a rejected ledger changed the payload");
    return 0;
  }
  const std::vector<csv::Row>& rows = read.value;
  std::string fields;
  std::size_t quotes_inside = 0;
  for (const csv::Row& row : rows) {
    FUZZ_REQUIRE(!row.empty() && row.size() == rows.front().size(),
                 "rows with different numbers of fields");
    for (const std::string& field : row) {
      fields += field;
      quotes_inside += static_cast<std::size_t>(std::count(field.begin(), field.end(), '"'));
    }
  }
  FUZZ_REQUIRE(Content(fields) == Content(text), "the fields do not rebuild the input");
  const auto quotes = static_cast<std::size_t>(std::count(text.begin(), text.end(), '"'));
  FUZZ_REQUIRE(quotes % 2 == 0 && quotes >= 2 * quotes_inside, "quotes lost or invented");

  for (std::string_view line_end : {"\r\n", "\n"}) {
    const Result<std::vector<csv::Row>> again = csv::ReadAll(Canonical(rows, line_end));
    FUZZ_REQUIRE(again.ok() && again.value == LineFeedsOnly(rows),
                 "the rows written in canonical form read back differently");
  }

  if (changed) {
    bool from_a_row = false;
    for (std::size_t i = 1; i < rows.size(); ++i) {
      const csv::Row& row = rows[i];
      from_a_row |= row.size() >= 10 && row[2] == payload.TicketId &&
                    row[4] == payload.Technician && row[9] == payload.BenchActions;
    }
    FUZZ_REQUIRE(from_a_row, "the ticket fields come from no ticket row with ten fields");
  }
  return 0;
}
