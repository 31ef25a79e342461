// Whether a three-letter code names a currency: ISO 4217's list as ICU carries it, current
// and historic codes alike (an old order may be in a currency since replaced).
#pragma once

#include <string_view>

namespace vantorell {

bool is_iso_currency_code(std::string_view code);

}  // namespace vantorell
