#pragma once
// Helpers shared by the fuzz targets: property checks that abort (so both
// libFuzzer and the replay test catch them), exact-size copies (so the
// address sanitizer catches over-reads), choices drawn from the input, and
// the checks every failure rendering must pass.

#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace sq::fuzz {

[[noreturn]] inline void property_failed(const char* what, const char* file, int line) {
  std::fprintf(stderr, "%s:%d: property failed: %s\n", file, line, what);
  std::abort();
}

#define SQ_FUZZ_CHECK(cond) \
  ((cond) ? static_cast<void>(0) : ::sq::fuzz::property_failed(#cond, __FILE__, __LINE__))

// A heap block of exactly the text's size.
class ExactCopy {
 public:
  explicit ExactCopy(std::string_view s)
      : size_(s.size()), bytes_(std::make_unique<char[]>(s.empty() ? 1 : s.size())) {
    if (!s.empty()) std::memcpy(bytes_.get(), s.data(), s.size());
  }
  std::string_view view() const { return {bytes_.get(), size_}; }
  std::span<const std::byte> bytes() const {
    return {reinterpret_cast<const std::byte*>(bytes_.get()), size_};
  }

 private:
  std::size_t size_;
  std::unique_ptr<char[]> bytes_;
};

// Takes choices from the front of the input; a used-up input gives zeros.
class Choices {
 public:
  Choices(const std::uint8_t* data, std::size_t size)
      : rest_(reinterpret_cast<const char*>(data), size) {}
  explicit Choices(std::string_view s) : rest_(s) {}

  std::uint8_t byte() {
    if (rest_.empty()) return 0;
    const auto b = static_cast<std::uint8_t>(rest_.front());
    rest_.remove_prefix(1);
    return b;
  }
  std::uint16_t u16() { return static_cast<std::uint16_t>(byte() | (byte() << 8)); }
  std::uint32_t u32() { return u16() | (static_cast<std::uint32_t>(u16()) << 16); }
  bool flag() { return (byte() & 1) != 0; }
  // A value in [0, n) for n >= 1.
  std::size_t below(std::size_t n) { return n <= 256 ? byte() % n : u32() % n; }
  // Up to the next `separator` (dropped), or everything left.
  std::string_view until(char separator) {
    const std::size_t at = rest_.find(separator);
    std::string_view out = rest_.substr(0, at);
    rest_.remove_prefix(at == std::string_view::npos ? rest_.size() : at + 1);
    return out;
  }
  std::string_view take(std::size_t n) {
    std::string_view out = rest_.substr(0, n);
    rest_.remove_prefix(out.size());
    return out;
  }
  std::string_view rest() {
    std::string_view out = rest_;
    rest_ = {};
    return out;
  }
  bool empty() const { return rest_.empty(); }

 private:
  std::string_view rest_;
};

// Piece lengths covering `total` bytes, from a seed: a small xorshift stream,
// so one seed value explores a whole pattern of cuts. Every piece is >= 1.
inline std::vector<std::size_t> pieces(std::size_t total, std::uint32_t seed, std::size_t longest) {
  std::vector<std::size_t> out;
  std::uint32_t x = seed | 1;
  if (longest == 0) longest = 1;
  for (std::size_t done = 0; done < total;) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    const std::size_t n = std::min<std::size_t>(total - done, 1 + x % longest);
    out.push_back(n);
    done += n;
  }
  return out;
}

// Whether `s` is one line of valid UTF-8 in which every quoted text is closed
// and every bracket outside quoted texts is matched: what a failure rendering
// must be, whatever bytes its records hold.
bool is_one_balanced_line(std::string_view s);

}  // namespace sq::fuzz
