/*
 * Checks the shape of a code first, then asks ICU whether it was a currency at any date.
 */
#include "shopify/currency_code.h"

#include <unicode/ucurr.h>
#include <unicode/utypes.h>

#include <array>

namespace vantorell {

bool is_iso_currency_code(std::string_view code) {
  if (code.size() != 3) return false;
  // The fourth element stays zero, because ICU reads a null-terminated string.
  std::array<UChar, 4> letters{};
  for (std::size_t i = 0; i < 3; ++i) {
    if (code[i] < 'A' || code[i] > 'Z') return false;
    letters[i] = static_cast<UChar>(code[i]);
  }
  UErrorCode status = U_ZERO_ERROR;
  const bool known = ucurr_isAvailable(letters.data(), U_DATE_MIN, U_DATE_MAX, &status);
  return U_SUCCESS(status) && known;
}

}  // namespace vantorell
