/*
 * Feeds CSV text to libcsv in pieces that end at a newline, gathers the cells it reports and hands
 * finished rows to the caller's sink with the line they start on. The loop in read counts the
 * lines, since the callbacks learn only of cells and row ends. Loop and callbacks share one fault
 * slot: once it is set, later cells and rows are ignored, the loop ends and that fault is
 * returned.
 */
#include "csv/csv_rows.h"

#include <csv.h>

#include <memory>

#include "base/unicode.h"

namespace vantorell {
namespace {

struct ParserDeleter {
  void operator()(csv_parser* parser) const {
    // csv_free releases the buffers inside the parser but not the struct itself, hence the delete
    // after it.
    csv_free(parser);
    delete parser;
  }
};

bool is_blank_line(std::string_view line) {
  return line.find_first_not_of(" \t\r\n") == std::string_view::npos;
}

class RowReader {
 public:
  explicit RowReader(const CsvRowSink& sink) : sink_(sink) {}

  std::optional<CsvFault> read(std::string_view text) {
    std::unique_ptr<csv_parser, ParserDeleter> parser(new csv_parser{});
    if (csv_init(parser.get(), CSV_STRICT | CSV_STRICT_FINI) != 0) {
      return CsvFault{"out of memory", 0, 0};
    }
    csv_set_blk_size(parser.get(), 64 * 1024);
    if (text.starts_with("\xEF\xBB\xBF")) text.remove_prefix(3);
    // Handed over a line at a time: libcsv does not count lines, and a quoted cell may span
    // several.
    std::size_t pos = 0;
    while (pos < text.size() && !fault_) {
      const std::size_t newline = text.find('\n', pos);
      const std::size_t end = newline == std::string_view::npos ? text.size() : newline + 1;
      const std::string_view line = text.substr(pos, end - pos);
      if (!in_row_ && !is_blank_line(line)) {
        in_row_ = true;
        row_line_ = line_;
      }
      if (csv_parse(parser.get(), line.data(), line.size(), on_cell, on_row_end, this) !=
              line.size() &&
          !fault_) {
        // The faulty cell is the one after those finished: with two cells gathered, the column is
        // 3.
        fault_ = CsvFault{csv_error(parser.get()) == CSV_EPARSE
                              ? "a quote inside an unquoted cell, or text after a closing quote"
                              : "the cell is too large to hold in memory",
                          row_line_, cells_.size() + 1};
      }
      pos = end;
      ++line_;
    }
    // Ends a last row that has no newline, through the same callbacks, so the sink can still be
    // called, and can still return a fault, here.
    if (!fault_ && csv_fini(parser.get(), on_cell, on_row_end, this) != 0) {
      fault_ = CsvFault{"a quoted cell is not closed", row_line_, cells_.size() + 1};
    }
    return fault_;
  }

 private:
  static void on_cell(void* bytes, std::size_t size, void* self) {
    static_cast<RowReader*>(self)->cell(
        std::string_view(static_cast<const char*>(bytes), bytes ? size : 0));
  }
  static void on_row_end(int, void* self) { static_cast<RowReader*>(self)->row_end(); }

  void cell(std::string_view bytes) {
    if (fault_) return;
    if (!in_row_) {
      // A row after a lone CR, within the same line.
      in_row_ = true;
      row_line_ = line_;
    }
    if (!is_valid_utf8(bytes)) {
      fault_ = CsvFault{"the cell is not valid UTF-8", row_line_, cells_.size() + 1};
      return;
    }
    cells_.emplace_back(bytes);
  }

  void row_end() {
    if (!fault_) fault_ = sink_(cells_, row_line_);
    cells_.clear();
    in_row_ = false;
  }

  const CsvRowSink& sink_;
  std::size_t line_ = 1;
  std::size_t row_line_ = 1;
  bool in_row_ = false;
  std::vector<std::string> cells_;
  std::optional<CsvFault> fault_;
};

}  // namespace

std::optional<CsvFault> read_csv_rows(std::string_view text, const CsvRowSink& sink) {
  return RowReader(sink).read(text);
}

}  // namespace vantorell
