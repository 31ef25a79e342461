// The store's schema as numbered migrations: migration N (counting from 1) turns a file of
// version N-1 into version N. A released migration is never edited, only followed by another.
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace vantorell::store_schema {

// The SQLite header's application_id of a store file ("VNTR"): a file with another one belongs
// to another program. Files made before it was written carry 0 and are adopted when every
// table in them is one of ours.
inline constexpr std::uint32_t kApplicationId = 0x564E5452;

std::span<const char* const> migrations();

// Whether some migration creates a table of this name.
bool creates_table(std::string_view name);

}  // namespace vantorell::store_schema
