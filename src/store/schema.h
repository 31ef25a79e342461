// The store's schema as numbered migrations: migration N (counting from 1) turns a file of
// version N-1 into version N. A released migration is never edited, only followed by another.
#pragma once

#include <span>

namespace vantorell::store_schema {

std::span<const char* const> migrations();

}  // namespace vantorell::store_schema
