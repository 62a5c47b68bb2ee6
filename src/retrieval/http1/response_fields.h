#pragma once
// ResponseFields: the field list of a received head, in one buffer.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <initializer_list>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace sq::http1 {

// One received field, viewed inside its list: valid while the list lives and
// is not changed.
struct FieldView {
  std::string_view name;  // lower case
  std::string_view value;
  bool operator==(const FieldView&) const = default;
};

namespace detail {
// Blocks of 16 or 8 bytes, through the compiler's vector types (SSE2 on x86-64).
using Bytes16 = unsigned char __attribute__((vector_size(16)));
using Bytes8 = unsigned char __attribute__((vector_size(8)));

template <class Block>
Block load(const char* p) {
  Block x;
  std::memcpy(&x, p, sizeof x);
  return x;
}
template <class Block>
void store(char* p, Block x) {
  std::memcpy(p, &x, sizeof x);
}
// A-Z gain 0x20 when `lower`; other bytes stay.
template <bool lower, class Block>
Block convert(Block x) {
  if constexpr (lower) {
    const Block upper = reinterpret_cast<Block>((x >= 'A') & (x <= 'Z'));
    return x | (upper & 0x20);
  } else {
    return x;
  }
}
template <bool lower, class Block>
void copy_block(char* out, const char* in) {
  store(out, convert<lower>(load<Block>(in)));
}

// Copies n bytes, A-Z made a-z when `lower`, touching no byte outside them:
// the last block overlaps the one before it.
template <bool lower>
void copy_exact(char* out, const char* in, std::size_t n) {
  if (n >= 16) {
    for (std::size_t i = 0; i + 16 < n; i += 16) copy_block<lower, Bytes16>(out + i, in + i);
    copy_block<lower, Bytes16>(out + n - 16, in + n - 16);
  } else if (n >= 8) {
    copy_block<lower, Bytes8>(out, in);
    copy_block<lower, Bytes8>(out + n - 8, in + n - 8);
  } else {
    for (std::size_t i = 0; i < n; ++i) {
      const char c = in[i];
      out[i] = lower && c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
    }
  }
}
}  // namespace detail

// The fields of a received head. All names (lower-cased) and values sit back
// to back in one string, with a small index of where each field starts, so a
// head of any number of fields costs two allocations rather than two per
// field. Duplicates are kept in order. At most 4 GiB of text (a head is far
// below that).
class ResponseFields {
  struct Entry {
    // Left as it is: assign() sizes the index and then writes every entry.
    Entry() {}
    Entry(std::uint32_t a, std::uint32_t n, std::uint32_t v) : at(a), name_len(n), value_len(v) {}
    std::uint32_t at;  // the name's offset; the value follows it directly
    std::uint32_t name_len;
    std::uint32_t value_len;
    bool operator==(const Entry&) const = default;
  };

 public:
  class const_iterator {
   public:
    using iterator_concept = std::forward_iterator_tag;
    using iterator_category = std::input_iterator_tag;  // yields values, not references
    using value_type = FieldView;
    using reference = FieldView;
    using difference_type = std::ptrdiff_t;

    const_iterator() = default;
    FieldView operator*() const { return view(text_, *entry_); }
    const_iterator& operator++() {
      ++entry_;
      return *this;
    }
    const_iterator operator++(int) {
      const_iterator old = *this;
      ++entry_;
      return old;
    }
    bool operator==(const const_iterator& o) const { return entry_ == o.entry_; }

   private:
    friend class ResponseFields;
    const_iterator(const char* text, const Entry* entry) : text_(text), entry_(entry) {}
    const char* text_ = nullptr;
    const Entry* entry_ = nullptr;
  };
  using iterator = const_iterator;
  using value_type = FieldView;
  using size_type = std::size_t;

  ResponseFields() = default;
  // For builders and tests: the fields in order, as add() takes them.
  ResponseFields(std::initializer_list<FieldView> fields);

  std::size_t size() const { return index_.size(); }
  bool empty() const { return index_.empty(); }
  FieldView operator[](std::size_t i) const { return view(text_.data(), index_[i]); }
  const_iterator begin() const { return {text_.data(), index_.data()}; }
  const_iterator end() const { return {text_.data(), index_.data() + index_.size()}; }

  // The first field named `name` (exact comparison: pass it in lower case).
  std::optional<FieldView> find(std::string_view name) const {
    for (const Entry& e : index_) {
      if (e.name_len == name.size() && text_.compare(e.at, e.name_len, name) == 0) {
        return view(text_.data(), e);
      }
    }
    return std::nullopt;
  }

  // Appends a field; the name is stored lower-cased (ASCII), the value as
  // given. Neither may view this list.
  void add(std::string_view name, std::string_view value);
  // Room for `fields` more fields of `text_bytes` name and value bytes in all,
  // so that adding them allocates nothing.
  void reserve(std::size_t fields, std::size_t text_bytes);
  void clear() {
    text_.clear();
    index_.clear();
  }

  // Replaces the fields with `count` fields, the i-th being field_at(i) (a
  // FieldView whose name is lower-cased here), called twice for each. One
  // allocation for the text and one for the index: the way a parser hands
  // over a whole head. The views must lie within `source` and not in this
  // list; where `source` has them, the copy reads up to 31 bytes past a name
  // or value so as to move whole blocks.
  template <class FieldAt>
  void assign(std::string_view source, std::size_t count, FieldAt field_at);

  // Same fields in the same order (the text holds nothing else).
  bool operator==(const ResponseFields&) const = default;

 private:
  static FieldView view(const char* text, const Entry& e) {
    return {std::string_view(text + e.at, e.name_len),
            std::string_view(text + e.at + e.name_len, e.value_len)};
  }

  std::string text_;
  std::vector<Entry> index_;
};

template <class FieldAt>
void ResponseFields::assign(std::string_view source, std::size_t count, FieldAt field_at) {
  if (count == 0) {
    clear();
    return;
  }
  std::size_t total = 0;
  for (std::size_t i = 0; i < count; ++i) {
    const FieldView f = field_at(i);
    total += f.name.size() + f.value.size();
  }
  // Offsets are 32 bits wide; a list this large is a caller's fault, not input.
  if (total > UINT32_MAX) std::abort();
  index_.resize(count);
  Entry* entry = index_.data();
  const char* source_end = source.empty() ? nullptr : source.data() + source.size();
  text_.clear();
  text_.resize_and_overwrite(total, [&](char* out, std::size_t) {
    std::size_t at = 0;
    for (std::size_t i = 0; i < count; ++i) {
      const FieldView f = field_at(i);
      const char* name = f.name.data();
      const char* value = f.value.data();
      const std::size_t n = f.name.size();
      const std::size_t v = f.value.size();
      // The same field twice could differ only through a caller's fault.
      if (n + v > total - at) std::abort();
      // The usual field: name and value of at most 32 bytes each, the value
      // after the name in the source with 32 bytes readable from it, and room
      // for 32 bytes from the value's place in the text. The two blocks
      // written past the name land where its value goes and are overwritten
      // by it; those past the value, where the next field goes.
      if (n <= 32 && v <= 32 && source_end && name <= value && source_end - value >= 32 &&
          total - at - n >= 32) {
        detail::copy_block<true, detail::Bytes16>(out + at, name);
        detail::copy_block<true, detail::Bytes16>(out + at + 16, name + 16);
        detail::copy_block<false, detail::Bytes16>(out + at + n, value);
        detail::copy_block<false, detail::Bytes16>(out + at + n + 16, value + 16);
      } else {
        detail::copy_exact<true>(out + at, name, n);
        detail::copy_exact<false>(out + at + n, value, v);
      }
      entry[i] = Entry(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(n),
                       static_cast<std::uint32_t>(v));
      at += n + v;
    }
    return at;
  });
}

}  // namespace sq::http1
