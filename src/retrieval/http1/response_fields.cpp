/*
 * Builds a field list by appending, where assign() replaces it whole. The initializer-list
 * constructor sums the sizes first, so that its add() calls need no further allocation.
 */
#include "retrieval/http1/response_fields.h"

#include <cstdint>
#include <cstdlib>

namespace sq::http1 {

ResponseFields::ResponseFields(std::initializer_list<FieldView> fields) {
  std::size_t bytes = 0;
  for (const FieldView& f : fields) bytes += f.name.size() + f.value.size();
  reserve(fields.size(), bytes);
  for (const FieldView& f : fields) add(f.name, f.value);
}

void ResponseFields::add(std::string_view name, std::string_view value) {
  const std::size_t at = text_.size();
  // Offsets are 32 bits wide; a list this large is a caller's fault, not input.
  if (name.size() + value.size() > UINT32_MAX - at) std::abort();
  text_.append(name);
  // Only the name's bytes are lowered: 'A' (65) becomes 'a' (97).
  for (std::size_t i = at; i < at + name.size(); ++i) {
    if (text_[i] >= 'A' && text_[i] <= 'Z') text_[i] = static_cast<char>(text_[i] + 32);
  }
  text_.append(value);
  // On an empty list, a 2-byte name with a 3-byte value is stored as 0, 2, 3, and the next field
  // starts at 5.
  index_.emplace_back(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(name.size()),
                      static_cast<std::uint32_t>(value.size()));
}

void ResponseFields::reserve(std::size_t fields, std::size_t text_bytes) {
  text_.reserve(text_.size() + text_bytes);
  index_.reserve(index_.size() + fields);
}

}  // namespace sq::http1
