// CSV text (RFC 4180, as spreadsheets and Shopify's exports write it) read row by row, each
// row with the line it starts on, so that a fault can be shown where it lies.
#pragma once

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vantorell {

struct CsvFault {
  std::string message;
  std::size_t line = 0;    // 1-based; 0 when not at a place in the text
  std::size_t column = 0;  // 1-based cell; 0 for a whole row

  friend bool operator==(const CsvFault&, const CsvFault&) = default;
};

// Called for each row, the header included; a fault it returns stops the reading.
using CsvRowSink =
    std::function<std::optional<CsvFault>(const std::vector<std::string>& cells, std::size_t line)>;

// Reads every row of `text` (after an optional UTF-8 byte-order mark; CR LF or LF; quoted
// cells may hold commas, quotes and line breaks; blank lines are skipped). The first fault:
// malformed quoting, a cell that is not UTF-8, or the sink's own.
std::optional<CsvFault> read_csv_rows(std::string_view text, const CsvRowSink& sink);

}  // namespace vantorell
