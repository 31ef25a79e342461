/*
 * Turns a merchant's catalogue, given as a path, a text or a webhook body, into records, or into
 * the fault that stopped the read. A path goes through read_catalogue_bytes to
 * read_catalogue_text, which gathers what read_catalogue_records hands out after choosing the CSV
 * or JSON reader by the first non-blank byte. A product webhook is wrapped as a products document
 * and takes the same route, so both follow one set of rules. No state is kept between calls.
 */
#include "catalog/catalogue_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "catalog/internal/catalogue_parts.h"
#include "catalog/internal/product_csv.h"
#include "catalog/internal/products_json.h"

namespace vantorell {

namespace {

constexpr std::string_view kByteOrderMark = "\xEF\xBB\xBF";

CatalogueError too_large(const CatalogueLimits& limits) {
  return {"the file is larger than " + catalog_internal::describe_byte_limit(limits.max_bytes)};
}

// Owns the descriptor so that each early return of read_catalogue_bytes closes it. Copying is
// deleted because two owners would close the same number twice, the second time perhaps closing a
// file opened since.
class FileDescriptor {
 public:
  explicit FileDescriptor(int fd) : fd_(fd) {}
  FileDescriptor(const FileDescriptor&) = delete;
  FileDescriptor& operator=(const FileDescriptor&) = delete;
  ~FileDescriptor() {
    if (fd_ >= 0) ::close(fd_);
  }
  int get() const { return fd_; }

 private:
  int fd_;
};

}  // namespace

CatalogueResult read_catalogue_text(std::string_view text, const CatalogueLimits& limits) {
  std::vector<CatalogueRecord> records;
  std::optional<CatalogueError> error = read_catalogue_records(
      text, [&records](CatalogueRecord&& record) { records.push_back(std::move(record)); },
      limits);
  if (error) return std::move(*error);
  return records;
}

std::optional<CatalogueError> read_catalogue_records(std::string_view text,
                                                     const CatalogueRecordSink& each,
                                                     const CatalogueLimits& limits) {
  // Checked here as well as in read_catalogue_bytes, because a text may arrive without having been
  // a file. The byte-order mark counts towards the limit.
  if (text.size() > limits.max_bytes) return too_large(limits);
  if (text.starts_with(kByteOrderMark)) text.remove_prefix(kByteOrderMark.size());
  // Only a peek: the blanks stay in the text handed to the reader, so leading empty lines still
  // count in the line numbers of errors.
  const std::size_t first = text.find_first_not_of(" \t\r\n");
  if (first == std::string_view::npos) return CatalogueError{"the file is empty"};
  if (text[first] != '{' && text[first] != '[') {
    return catalog_internal::read_product_csv_each(text, limits, each);
  }
  // The JSON document is read whole before the first record is handed on, so after a JSON fault
  // `each` has not been called. After a CSV fault it may have been.
  CatalogueResult read = catalog_internal::read_products_json(text, limits);
  if (!read) return read.error();
  for (CatalogueRecord& record : read.records()) each(std::move(record));
  return std::nullopt;
}

CatalogueResult read_catalogue_file(const std::string& path, const CatalogueLimits& limits) {
  std::variant<std::string, CatalogueError> bytes = read_catalogue_bytes(path, limits);
  if (const CatalogueError* error = std::get_if<CatalogueError>(&bytes)) return *error;
  return read_catalogue_text(std::get<std::string>(bytes), limits);
}

std::variant<std::string, CatalogueError> read_catalogue_bytes(const std::string& path,
                                                               const CatalogueLimits& limits) {
  const FileDescriptor file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (file.get() < 0) return CatalogueError{std::string("cannot open: ") + std::strerror(errno)};
  struct stat status {};
  if (::fstat(file.get(), &status) != 0) {
    return CatalogueError{std::string("cannot read: ") + std::strerror(errno)};
  }
  // A regular file is measured before anything is read; a pipe is cut off at the limit.
  if (S_ISREG(status.st_mode) && static_cast<std::uintmax_t>(status.st_size) > limits.max_bytes) {
    return too_large(limits);
  }
  std::string text;
  // The size is only a hint for the allocation; the file may grow while it is read, so the loop
  // below measures again.
  if (S_ISREG(status.st_mode)) text.reserve(static_cast<std::size_t>(status.st_size));
  char buffer[64 * 1024];
  for (;;) {
    const ssize_t n = ::read(file.get(), buffer, sizeof buffer);
    // A signal interrupted the call before it read anything; that is not a fault, so the read is
    // tried again.
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return CatalogueError{std::string("cannot read: ") + std::strerror(errno)};
    if (n == 0) break;
    // Tested before appending, so the text held stays within the limit. With a limit of 100 and 60
    // bytes held, a read of 40 is accepted and one of 41 is refused.
    if (text.size() + static_cast<std::size_t>(n) > limits.max_bytes) return too_large(limits);
    text.append(buffer, static_cast<std::size_t>(n));
  }
  return text;
}

std::string format_catalogue_error(const std::string& path, const CatalogueError& error) {
  std::string out = path + ": ";
  if (error.line != 0) {
    out += "line " + std::to_string(error.line);
    if (error.column != 0) out += ", column " + std::to_string(error.column);
    out += ": ";
  }
  return out + error.message;
}

IndexEntry index_entry(const CatalogueRecord& record) {
  IndexEntry entry{.product = record.product, .texts = {}};
  const auto add = [&](SearchField field, const std::string& text) {
    if (!text.empty()) entry.texts.push_back({field, text});
  };
  // Each tag and level on its own, so that no two are joined into one word.
  for (const std::string& tag : record.tags) add(SearchField::grouping, tag);
  add(SearchField::grouping, record.product_type);
  for (const std::string& level : record.category_levels) add(SearchField::grouping, level);
  add(SearchField::detail, record.vendor);
  for (const std::string& sku : record.skus) add(SearchField::detail, sku);
  for (const std::string& value : record.option_values) add(SearchField::detail, value);
  add(SearchField::description, record.description);
  return entry;
}

namespace {

// An id as Shopify writes it: a whole number (kept digit for digit) or a text.
std::optional<std::string> id_text(const Json& id) {
  // Negative and fractional numbers are not unsigned, so they give nothing. Going through a 64-bit
  // integer rather than a double keeps long ids exact.
  if (id.is_number_unsigned()) return std::to_string(id.get<std::uint64_t>());
  if (id.is_string() && !id.get_ref<const std::string&>().empty()) return id.get<std::string>();
  return std::nullopt;
}

}  // namespace

std::variant<ProductChange, CatalogueError> read_product_webhook(std::string_view body) {
  // One product is a products document of one: the same mapping and the same faults. The
  // wrapper adds no line, so line numbers stay the body's.
  std::string document = "{\"products\":[";
  document += body;
  document += "]}";
  CatalogueResult read = read_catalogue_text(document);
  if (!read) return read.error();
  if (!read.records().empty()) {
    CatalogueRecord& record = read.records().front();
    ProductChange change;
    // A record whose id fell back to its handle has nothing older to take out. The handle is
    // copied here, before the record is moved away below.
    if (!record.product.handle.empty() && record.product.handle != record.product.id) {
      change.superseded_ids.push_back(record.product.handle);
    }
    change.active = std::move(record);
    return change;
  }
  // Read, so well-formed, but not active: only its ids matter now.
  const Json product = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  std::optional<std::string> id;
  std::optional<std::string> handle;
  if (product.is_object()) {
    if (const auto it = product.find("id"); it != product.end()) id = id_text(*it);
    if (const auto it = product.find("handle"); it != product.end()) handle = id_text(*it);
  }
  if (!id && !handle) return CatalogueError{.message = "the product has neither id nor handle"};
  ProductChange change;
  // The id wins over the handle. With id 123 and handle "red-shirt", "123" is the inactive id and
  // "red-shirt" is superseded; with the handle alone, that is the inactive id.
  change.inactive_id = id ? *id : *handle;
  if (id && handle && *handle != *id) change.superseded_ids.push_back(*handle);
  return change;
}

std::optional<std::string> read_deleted_product_id(std::string_view body) {
  const Json parsed = Json::parse(body, nullptr, /*allow_exceptions=*/false);
  if (!parsed.is_object()) return std::nullopt;
  const auto it = parsed.find("id");
  if (it == parsed.end()) return std::nullopt;
  return id_text(*it);
}

}  // namespace vantorell
