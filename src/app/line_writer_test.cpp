/*
 * Checks the line writer against real descriptors: a pipe shows exactly which bytes have reached
 * the system after each call, and a pipe without reader, a closed descriptor and a full device
 * supply the errors. The price line tests send their text through the same writer. Draining
 * removes what it returns, so each expectation covers only the bytes written since the previous
 * one.
 */
#include "app/line_writer.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <limits>
#include <string>

#include "app/price_line.h"
#include "base/failure.h"
#include "base/testing/case_name.h"

namespace sq::app {
namespace {

// A pipe whose read end the test drains without blocking.
class Pipe {
 public:
  // The read end must not block: the write end stays open in the same process, so a blocking drain
  // would wait forever once the pipe is empty.
  Pipe() {
    EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0);
    ::fcntl(fds_[0], F_SETFL, O_NONBLOCK);
  }
  ~Pipe() {
    close_reader();
    ::close(fds_[1]);
  }
  int writer() const { return fds_[1]; }
  void close_reader() {
    if (fds_[0] >= 0) ::close(fds_[0]);
    // Marks the end as closed, so the destructor does not close the same number a second time.
    fds_[0] = -1;
  }
  // What the system has been handed so far.
  std::string drain() {
    std::string out;
    char buf[4096];
    ssize_t n;
    while ((n = ::read(fds_[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
    return out;
  }

 private:
  int fds_[2] = {-1, -1};
};

TEST(LineWriterTest, CompleteLinesGoOutAtOnceAndTheRestWaits) {
  Pipe pipe;
  LineWriter w(pipe.writer());
  ASSERT_TRUE(w.write("681").has_value());
  EXPECT_EQ(pipe.drain(), "");
  ASSERT_TRUE(w.write("23\nnext").has_value());
  EXPECT_EQ(pipe.drain(), "68123\n");
  // The four bytes of "next" wait for the line feed that arrives with the following write.
  EXPECT_EQ(w.buffered(), 4u);
  ASSERT_TRUE(w.write(" line\nmore\nand a tail").has_value());
  EXPECT_EQ(pipe.drain(), "next line\nmore\n");
  ASSERT_TRUE(w.flush().has_value());
  EXPECT_EQ(pipe.drain(), "and a tail");
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(LineWriterTest, AFullBufferIsWrittenOut) {
  Pipe pipe;
  LineWriter w(pipe.writer());
  // 1023 bytes still fit in the buffer of 1024. Adding "bc" would make 1025, so the chunk goes out
  // and the two new bytes stay behind.
  std::string chunk(LineWriter::kCapacity - 1, 'a');
  ASSERT_TRUE(w.write(chunk).has_value());
  EXPECT_EQ(pipe.drain(), "");
  ASSERT_TRUE(w.write("bc").has_value());
  EXPECT_EQ(pipe.drain(), chunk);
  // Larger than the whole buffer, so the waiting "bc" is flushed first and the 3072 bytes then
  // bypass the buffer.
  std::string big(3 * LineWriter::kCapacity, 'z');
  ASSERT_TRUE(w.write(big).has_value());
  EXPECT_EQ(pipe.drain(), "bc" + big);
}

TEST(LineWriterTest, UnbufferedWritesGoStraightThrough) {
  Pipe pipe;
  LineWriter w(pipe.writer());
  ASSERT_TRUE(w.write("held").has_value());
  w.set_unbuffered();
  // The switch itself writes nothing; the held text goes out with this write, ahead of the new
  // bytes.
  ASSERT_TRUE(w.write(" and now").has_value());
  EXPECT_EQ(pipe.drain(), "held and now");
}

TEST(LineWriterTest, PipeWithoutReaderFailsWithBrokenPipe) {
  struct sigaction ignore{}, old{};
  // Without this, SIGPIPE would end the test process before the write could return EPIPE. The old
  // action is put back ahead of the assertions, since a failing ASSERT leaves the function at
  // once.
  ignore.sa_handler = SIG_IGN;
  ::sigaction(SIGPIPE, &ignore, &old);
  Pipe pipe;
  pipe.close_reader();
  LineWriter w(pipe.writer());
  auto r = write_price_line(w, 68123);
  ::sigaction(SIGPIPE, &old, nullptr);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EPIPE);
  EXPECT_EQ(summary_string(r.error()), "Broken pipe (os error 32)");
  // The failed line is dropped, so no later flush can try it again.
  EXPECT_EQ(w.buffered(), 0u);
}

TEST(LineWriterTest, ClosedDescriptorFailsWithItsErrorNumber) {
  int fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0);
  ::close(fd);
  LineWriter w(fd);
  auto r = w.write("1\n");
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), EBADF);
}

TEST(LineWriterTest, FullDeviceReportsNoSpace) {
  // Opening this device succeeds and each write to it fails with ENOSPC, which gives a full disk
  // without filling one.
  int fd = ::open("/dev/full", O_WRONLY | O_CLOEXEC);
  if (fd < 0) GTEST_SKIP() << "/dev/full is not available";
  LineWriter w(fd);
  auto r = write_price_line(w, 1);
  ::close(fd);
  ASSERT_FALSE(r.has_value());
  EXPECT_EQ(r.error().raw_os_error(), ENOSPC);
}

struct LineCase {
  const char* name;
  std::int64_t price;
  std::string line;
};
void PrintTo(const LineCase& c, std::ostream* os) { *os << c.name; }

class PriceLineTest : public ::testing::TestWithParam<LineCase> {};

TEST_P(PriceLineTest, PlainDecimalAndOneLineFeed) {
  EXPECT_EQ(format_price_line(GetParam().price), GetParam().line);
  Pipe pipe;
  LineWriter w(pipe.writer());
  ASSERT_TRUE(write_price_line(w, GetParam().price).has_value());
  // Handed to the system as soon as the line is written, without a flush.
  EXPECT_EQ(pipe.drain(), GetParam().line);
}

// The two extremes matter most: the minimum has no positive counterpart in 64 bits, so a formatter
// that simply negates its input would overflow on it.
INSTANTIATE_TEST_SUITE_P(Table, PriceLineTest,
                         ::testing::Values(LineCase{"Typical", 68123, "68123\n"},
                                           LineCase{"Zero", 0, "0\n"},
                                           LineCase{"MinusOne", -1, "-1\n"},
                                           LineCase{"Ten", 10, "10\n"},
                                           LineCase{"Max", std::numeric_limits<std::int64_t>::max(),
                                                    "9223372036854775807\n"},
                                           LineCase{"Min", std::numeric_limits<std::int64_t>::min(),
                                                    "-9223372036854775808\n"}),
                         sq::testing::CaseName());

}  // namespace
}  // namespace sq::app
