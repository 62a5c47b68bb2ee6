// The connection driver over the in-memory transport, answered with the
// input's bytes: one response (heads, 1xx, any framing, leftover bytes) and,
// if the connection stays reusable, a second one for a second request. The
// same bytes arrive once in one read and once in pieces the input chooses
// (with "not ready" answers between them when it asks). Everything the caller
// can observe (heads, body bytes, how each body ends, whether the connection
// is reusable or closed, the second exchange) must be the same both ways; the
// head must be what the parser alone makes of the bytes; a body of announced
// length that ends cleanly has exactly that length; and every failure renders
// on one line. Input: flags, the seed of the cuts, the longest piece, the
// first answer's length and bytes, [the number of long field lines to pad its
// head with], the second answer.

#include <algorithm>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <cerrno>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "base/debug_writer.h"
#include "fuzz_support.h"
#include "retrieval/http1/body_framing.h"
#include "retrieval/http1/connection_driver.h"
#include "retrieval/http1/head_parser.h"
#include "retrieval/net/testing/memory_transport.h"
#include "retrieval/net/testing/net_test_support.h"

namespace {

using namespace sq::http1;
using sq::net::testing::MemoryTransport;
using sq::net::testing::TransportScript;

enum class Ending : std::uint8_t { Eof, Reset, Silence };

struct Plan {
  bool head_request = false;
  Ending ending = Ending::Eof;
  bool blocks = false;
  std::uint32_t seed = 0;
  std::size_t longest = 1;
  std::string first;
  std::string_view second;
};

void push(TransportScript& s, std::string_view bytes, const std::vector<std::size_t>* sizes,
          const Plan& plan, bool last) {
  if (sizes == nullptr) {
    if (!bytes.empty()) s.push(std::string(bytes));
  } else {
    std::size_t at = 0;
    for (const std::size_t n : *sizes) {
      s.push(std::string(bytes.substr(at, n)));
      at += n;
      if (plan.blocks) s.push_block();
    }
  }
  if (!last && plan.ending == Ending::Silence) return;
  switch (plan.ending) {
    case Ending::Eof:
      s.push_eof();
      break;
    case Ending::Reset:
      s.push_error(ECONNRESET);
      break;
    case Ending::Silence:
      s.push_eof();  // the second answer always ends, so that nothing waits forever
      break;
  }
}

class Run {
 public:
  explicit Run(const Plan& plan, bool split) : plan_(plan), split_(split) {
    driver_ = ConnectionDriver::start(
        io_.get_executor(), std::make_unique<MemoryTransport>(io_.get_executor(), script_),
        sq::net::PostFromOutside::unguarded(io_.get_executor()));
  }
  ~Run() {
    bodies_.clear();
    driver_.reset();
  }

  // What an observer of the connection sees, as text.
  std::string observe() {
    std::string log;
    exchange(plan_.first, false, log);
    if (driver_->ready()) {
      log += " | ";
      exchange(plan_.second, true, log);
    }
    return log;
  }

  std::optional<ResponseHead> first_head;

 private:
  std::size_t drive() { return sq::net::testing::run_until_quiet(io_); }

  void exchange(std::string_view answer, bool last, std::string& log) {
    script_->release_at_written = script_->written.size() + 1;
    const auto sizes = sq::fuzz::pieces(answer.size(), plan_.seed, plan_.longest);
    push(*script_, answer, split_ ? &sizes : nullptr, plan_, last);

    RequestHead head;
    head.method = plan_.head_request ? "HEAD" : "GET";
    head.target = "/v2/prices/spot?currency=USD";
    head.headers.push_back(HeaderField{"host", "api.example.test"});
    std::optional<std::expected<Response, ExchangeError>> outcome;
    asio::co_spawn(
        io_,
        [d = driver_, &outcome, head = std::move(head)]() mutable -> asio::awaitable<void> {
          outcome = co_await d->send_request(std::move(head));
        },
        asio::detached);
    drive();
    if (!outcome) {
      log += "no answer";
      return;
    }
    if (!*outcome) {
      const std::string r = sq::debug_string(outcome->error());
      SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(r));
      log += "failed " + r + state();
      return;
    }
    Response& response = **outcome;
    if (!last) first_head = response.head;
    log += "head " + std::to_string(response.head.status) +
           (response.head.version == Version::Http10 ? " 1.0" : " 1.1");
    for (const FieldView f : response.head.headers) {
      log += " [" + std::string(f.name) + "=" + std::string(f.value) + "]";
    }
    const auto announced = response.body.remaining_hint();
    log += " body ";
    std::string data;
    bodies_.push_back(std::move(response.body));
    BodyStream& body = bodies_.back();
    for (;;) {
      BodyPoll p = body.poll([] {});
      if (auto* c = std::get_if<BodyChunk>(&p)) {
        SQ_FUZZ_CHECK(!c->bytes.view().empty());
        data += c->bytes.view();
        continue;
      }
      if (std::holds_alternative<BodyEnd>(p)) {
        if (announced) SQ_FUZZ_CHECK(data.size() == *announced);
        log += data + " End";
        break;
      }
      if (auto* f = std::get_if<BodyFailed>(&p)) {
        const std::string r = sq::debug_string(f->error);
        SQ_FUZZ_CHECK(sq::fuzz::is_one_balanced_line(r));
        if (announced) SQ_FUZZ_CHECK(data.size() < *announced);
        log += data + " " + r;
        break;
      }
      if (drive() == 0 && std::holds_alternative<BodyPending>(body.poll([] {}))) {
        log += data + " (waits)";
        break;
      }
    }
    drive();
    log += state();
  }

  std::string state() const {
    return driver_->ready() ? " ready" : driver_->closed() ? " closed" : " busy";
  }

  const Plan& plan_;
  bool split_;
  asio::io_context io_;
  std::shared_ptr<TransportScript> script_ = std::make_shared<TransportScript>();
  std::shared_ptr<ConnectionDriver> driver_;
  std::vector<BodyStream> bodies_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  sq::fuzz::Choices in(data, size);
  Plan plan;
  const std::uint8_t flags = in.byte();
  plan.head_request = (flags & 1) != 0;
  plan.ending = static_cast<Ending>(((flags >> 1) & 3) % 3);
  plan.blocks = (flags & 8) != 0;
  plan.seed = in.u32();
  plan.longest = 1 + in.u16() % 4096;
  const std::size_t first_size = in.u16() | (static_cast<std::size_t>(in.byte() & 7) << 16);
  plan.first = in.take(first_size);
  if (flags & 16) {
    // Field lines of 4224 bytes after the first line, as many as the input
    // says: a small input reaches the head limit (417792 bytes, 99 lines)
    // this way, within the limit of 100 fields.
    const std::size_t lines = in.byte() % 128;
    const std::string line = "x-pad: " + std::string(4224 - 9, 'p') + "\r\n";
    std::string pad;
    for (std::size_t i = 0; i < lines; ++i) pad += line;
    const std::size_t after = plan.first.find('\n');
    plan.first.insert(after == std::string::npos ? 0 : after + 1, pad);
    // Pieces long enough that a padded head arrives in a few hundred reads.
    plan.longest = std::max(plan.longest, plan.first.size() / 128);
  }
  plan.second = in.rest();

  Run whole(plan, false);
  const std::string expected = whole.observe();
  Run split(plan, true);
  const std::string got = split.observe();
  if (got != expected) {
    std::fprintf(stderr, "whole: %s\nsplit: %s\n", expected.c_str(), got.c_str());
    SQ_FUZZ_CHECK(got == expected);
  }

  // The head is the parser's.
  if (whole.first_head) {
    ResponseHeadParser parser;
    const sq::fuzz::ExactCopy bytes(plan.first);
    const HeadFeed fed = parser.feed(bytes.bytes());
    const auto* head = std::get_if<ResponseHead>(&fed.outcome);
    SQ_FUZZ_CHECK(head != nullptr && head->status == whole.first_head->status &&
                  head->version == whole.first_head->version &&
                  head->headers == whole.first_head->headers);
  }
  return 0;
}
