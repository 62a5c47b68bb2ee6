#include "retrieval/client/body_buffer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <limits>
#include <new>
#include <string>
#include <string_view>

namespace sq::client {
namespace {

std::span<const std::byte> as_bytes(std::string_view s) {
  return std::as_bytes(std::span<const char>(s.data(), s.size()));
}

std::string_view text(const BodyBuffer& b) {
  return {reinterpret_cast<const char*>(b.bytes().data()), b.size()};
}

TEST(ClientBodyBufferTest, AppendsKeepEveryByteInOrderAcrossGrowth) {
  BodyBuffer buffer;
  EXPECT_TRUE(buffer.bytes().empty());
  std::string expected;
  // Pieces of uneven sizes, so growth falls at many different offsets.
  for (std::size_t i = 0; expected.size() < 3 * 1024 * 1024; ++i) {
    std::string piece((i * 7919) % 20011 + 1, static_cast<char>('a' + i % 26));
    buffer.append(as_bytes(piece));
    expected += piece;
    ASSERT_GE(buffer.capacity(), buffer.size());
  }
  EXPECT_EQ(buffer.size(), expected.size());
  EXPECT_TRUE(text(buffer) == expected);
}

// Growth stops at the limit: a body just under it never asks for more room
// than the limit (a 60 MiB body grown by half each time would ask for 74.6 MB
// with a 64 MiB limit, and fail under an address-space bound that the limit
// itself respects).
TEST(ClientBodyBufferTest, GrowthNeverPassesTheLimit) {
  struct Row {
    const char* name;
    std::size_t limit;
    std::size_t body;
  };
  const Row rows[] = {
      {"60_MiB_under_64_MiB", 64 * 1024 * 1024, 60 * 1024 * 1024},
      {"exactly_the_limit", 1000003, 1000003},
      {"odd_limit_under_a_page_step", 1000003, 999999},
  };
  for (const auto& row : rows) {
    SCOPED_TRACE(row.name);
    BodyBuffer buffer(row.limit);
    std::string piece(16384, 'c');
    std::size_t most = 0;
    while (buffer.size() < row.body) {
      buffer.append(as_bytes(
          std::string_view(piece).substr(0, std::min(piece.size(), row.body - buffer.size()))));
      most = std::max(most, buffer.capacity());
    }
    EXPECT_EQ(buffer.size(), row.body);
    const std::size_t page = static_cast<std::size_t>(::sysconf(_SC_PAGESIZE));
    EXPECT_LE(most, (row.limit + page - 1) / page * page);
  }
}

TEST(ClientBodyBufferTest, ReservedRoomIsFilledWithoutMoving) {
  BodyBuffer buffer;
  constexpr std::size_t kTotal = 1000003;
  buffer.reserve(kTotal);
  ASSERT_GE(buffer.capacity(), kTotal);
  const std::size_t capacity = buffer.capacity();
  std::string piece(16384, 'z');
  buffer.append(as_bytes(piece));
  const std::byte* start = buffer.bytes().data();
  while (buffer.size() + piece.size() <= kTotal) buffer.append(as_bytes(piece));
  buffer.append(as_bytes(std::string(kTotal - buffer.size(), 'y')));
  EXPECT_EQ(buffer.size(), kTotal);
  EXPECT_EQ(buffer.bytes().data(), start);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(text(buffer).substr(0, 16384), piece);
  EXPECT_EQ(text(buffer).back(), 'y');
}

TEST(ClientBodyBufferTest, EmptyAppendAndSmallerReserveChangeNothing) {
  BodyBuffer buffer;
  buffer.append({});
  EXPECT_EQ(buffer.capacity(), 0u);
  buffer.append(as_bytes("abc"));
  const std::size_t capacity = buffer.capacity();
  buffer.reserve(1);
  EXPECT_EQ(buffer.capacity(), capacity);
  EXPECT_EQ(text(buffer), "abc");
}

// A size that cannot be rounded up to whole pages fails as an allocation,
// rather than wrapping to a small buffer that the first copy would overrun.
TEST(ClientBodyBufferTest, UnroundableReserveFailsAsAnAllocation) {
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
  GTEST_SKIP() << "a sanitizer's allocator reports the size instead of throwing";
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer)
  GTEST_SKIP() << "a sanitizer's allocator reports the size instead of throwing";
#endif
#endif
  BodyBuffer buffer;
  EXPECT_THROW(buffer.reserve(std::numeric_limits<std::size_t>::max() - 1), std::bad_alloc);
  EXPECT_EQ(buffer.size(), 0u);
}

}  // namespace
}  // namespace sq::client
