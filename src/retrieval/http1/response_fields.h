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
  // over a whole head. The views must not lie in this list.
  template <class FieldAt>
  void assign(std::size_t count, FieldAt field_at);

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
void ResponseFields::assign(std::size_t count, FieldAt field_at) {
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
      for (std::size_t k = 0; k < n; ++k) {
        const char c = name[k];
        out[at + k] = c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
      }
      std::memcpy(out + at + n, value, v);
      entry[i] = Entry(static_cast<std::uint32_t>(at), static_cast<std::uint32_t>(n),
                       static_cast<std::uint32_t>(v));
      at += n + v;
    }
    return at;
  });
}

}  // namespace sq::http1
