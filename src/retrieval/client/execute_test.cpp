// One request and its redirect chain, as the worker runs it (spawn_request),
// over in-memory connections: what goes out on which connection and what
// comes back.

#include "retrieval/client/execute.h"

#include <gtest/gtest.h>

#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <map>

#include "base/debug_writer.h"
#include "retrieval/client/redirect.h"
#include "retrieval/client/testing/memory_connector.h"
#include "retrieval/net/testing/net_test_support.h"

namespace sq::client {
namespace {

using net::testing::TransportScript;
using testing::MemoryConnector;

// Builds the head a GET should produce when the caller adds no fields. The order is part of what
// is checked: the client's default accept comes first, then the referer that a redirect adds, and
// host last, because send_once appends it to its own copy of the header list. As that copy is
// dropped after the send, host is worked out anew for each hop. An empty referer means a first hop
// and leaves the line out.
std::string head_for(std::string_view target, std::string_view host,
                     std::string_view referer = {}) {
  std::string out = "GET " + std::string(target) + " HTTP/1.1\r\naccept: */*\r\n";
  if (!referer.empty()) out += "referer: " + std::string(referer) + "\r\n";
  return out + "host: " + std::string(host) + "\r\n\r\n";
}

// The debug rendering of a FetchError at an https://a.test URL.
std::string failure_at(std::string_view kind, std::string_view path, std::string_view source,
                       std::string_view scheme = "https") {
  // Port, query and fragment are fixed as None, so this fits just URLs on a.test without those
  // parts; a case with a query or explicit port needs its own text.
  return "FetchError { kind: " + std::string(kind) + ", url: Url { scheme: \"" +
         std::string(scheme) +
         "\", cannot_be_a_base: false, username: \"\", password: None, host: "
         "Some(Domain(\"a.test\")), port: None, path: \"" +
         std::string(path) + "\", query: None, fragment: None }, source: " + std::string(source) +
         " }";
}

// The zero content-length ends the response with its head, so no body is left to read and the
// connection can carry the next hop.
std::string redirect_to(std::string_view location, int status = 301) {
  return "HTTP/1.1 " + std::to_string(status) + " Moved\r\nlocation: " + std::string(location) +
         "\r\ncontent-length: 0\r\n\r\n";
}

constexpr std::string_view kOk = "HTTP/1.1 200 OK\r\ncontent-length: 0\r\n\r\n";

// Runs spawn_request on an io_context that the test itself drives on its own thread, so a request
// moves forward only inside drive(). Each test first registers its connections with serve(), then
// calls run(), then compares what the scripts recorded.
class ClientExecuteTest : public ::testing::Test {
 protected:
  ClientExecuteTest() {
    async_client_->executor = io_.get_executor();
    async_client_->connector = connector_;
    async_client_->pool = std::make_shared<ConnectionPool>(io_.get_executor(), connector_,
                                                           async_client_->post_from_outside);
    async_client_->default_headers.push_back({"accept", "*/*"});
    // The callback is queued on the same io_context, so it runs during a later drive() and not
    // inside the call that posts it.
    async_client_->post_from_outside = [this](std::function<void()> fn) {
      asio::post(io_, std::move(fn));
      return true;
    };
  }

  // A fresh connector and pool, for the next row of a table.
  void reset() {
    // The connector goes to both the client and the pool: execute asks the client's connector for
    // the route, while connections are acquired from the pool. Replacing just one would leave the
    // two working from different connectors. A new pool also keeps idle connections of the
    // previous row from being reused.
    connector_ = std::make_shared<MemoryConnector>(io_.get_executor());
    async_client_->connector = connector_;
    async_client_->pool = std::make_shared<ConnectionPool>(io_.get_executor(), connector_,
                                                           async_client_->post_from_outside);
    // The two maps are keyed by raw script pointers, so they are cleared together with the
    // scripts; otherwise a new script at a reused address would inherit old answers and counts.
    scripts_.clear();
    answers_.clear();
    answered_.clear();
  }

  void drive() { net::testing::run_until_quiet(io_); }

  // A connection whose peer answers each request with the next of `answers`,
  // once that request has arrived whole.
  std::shared_ptr<TransportScript> serve(std::vector<std::string> answers) {
    auto script = connector_->serve();
    answers_[script.get()] = std::move(answers);
    scripts_.push_back(script);
    return script;
  }

  // Runs `url` through spawn_request; "status final-url" or the failure's
  // debug rendering.
  std::string run(std::string_view url, http1::HeaderList headers = {}) {
    auto parsed = url::Url::parse(url);
    EXPECT_TRUE(parsed);
    auto [tx, rx] = ReplySlot::make();
    // The returned weak hold on the reply is not needed here, since the result is read from rx.
    spawn_request(async_client_, Request{"GET", *parsed, std::move(headers)}, std::move(tx));
    // Feed the answers as the requests arrive.
    for (bool more = true; more;) {
      drive();
      more = false;
      for (auto& s : scripts_) {
        auto& queue = answers_[s.get()];
        std::size_t requests = count_heads(s->written);
        // An answer goes out only for a request that has arrived whole and has none yet, at most
        // one per connection in a pass, and not to a transport that is already destroyed.
        if (!queue.empty() && requests > answered_[s.get()] && !s->destroyed) {
          s->push(std::move(queue.front()));
          queue.erase(queue.begin());
          ++answered_[s.get()];
          more = true;
        }
      }
    }
    // The waker does nothing because the loop has already gone quiet: a reply that is not there
    // now will not arrive later, and is reported as "no reply" instead of blocking the test.
    auto polled = rx.poll([] {});
    if (!polled) return "no reply";
    if (std::holds_alternative<ReplySlot::Closed>(*polled)) return "closed";
    auto& reply = std::get<Reply>(*polled);
    if (!reply) return debug_string(reply.error());
    return std::to_string(reply->head.status) + " " + reply->url.href();
  }

  // Counts complete request heads by their closing blank line. This equals the number of requests
  // because they are GETs without a body. A head still missing its last line break counts as 0,
  // and the search resumes 4 characters on, past the terminator just found.
  static std::size_t count_heads(std::string_view written) {
    std::size_t n = 0;
    for (auto at = written.find("\r\n\r\n"); at != std::string_view::npos;
         at = written.find("\r\n\r\n", at + 4)) {
      ++n;
    }
    return n;
  }

  // Declared first so that it is destroyed last: the connector, pool and client below hold its
  // executor.
  asio::io_context io_;
  std::shared_ptr<MemoryConnector> connector_ =
      std::make_shared<MemoryConnector>(io_.get_executor());
  std::shared_ptr<AsyncClient> async_client_ = std::make_shared<AsyncClient>();
  std::vector<std::shared_ptr<TransportScript>> scripts_;
  std::map<TransportScript*, std::vector<std::string>> answers_;
  std::map<TransportScript*, std::size_t> answered_;
};

TEST_F(ClientExecuteTest, OneRequest) {
  auto c = serve({std::string(kOk)});
  EXPECT_EQ(run("https://api.example.test/v2/prices/spot?currency=USD"),
            "200 https://api.example.test/v2/prices/spot?currency=USD");
  EXPECT_EQ(c->written, head_for("/v2/prices/spot?currency=USD", "api.example.test"));
  EXPECT_EQ(connector_->targets,
            std::vector<std::string>{"https://api.example.test/v2/prices/spot?currency=USD"});
}

// The default accept is skipped because the caller already has one, and host carries the port
// because 8443 is not the default for https.
TEST_F(ClientExecuteTest, CallersFieldsComeFirstAndKeepTheirValues) {
  auto c = serve({std::string(kOk)});
  EXPECT_EQ(run("https://a.test:8443/", {{"accept", "text/plain"}, {"x-extra", "1"}}),
            "200 https://a.test:8443/");
  EXPECT_EQ(c->written,
            "GET / HTTP/1.1\r\naccept: text/plain\r\nx-extra: 1\r\nhost: a.test:8443\r\n\r\n");
}

// A chain: the answers of each connection in the order the connector opens
// them, the outcome, and what each connection carried.
TEST_F(ClientExecuteTest, RedirectChains) {
  struct Case {
    const char* name;
    std::string_view url;
    std::vector<std::vector<std::string>> connections;
    std::string want;
    std::vector<std::string> written;
  };
  // kRedirectLimit - 1 redirects are followed; one more ends the chain.
  std::vector<std::string> followed(kRedirectLimit - 1, redirect_to("/loop"));
  followed.push_back(std::string(kOk));
  // One redirect more than the chain above, and no final answer: the request fails on the last
  // redirect, with the URL already at /loop.
  std::vector<std::string> too_many(kRedirectLimit, redirect_to("/loop"));
  const Case cases[] = {
      {"same_origin_on_the_same_connection",
       "https://a.test/old",
       {{redirect_to("/new?x=1"), std::string(kOk)}},
       "200 https://a.test/new?x=1",
       {head_for("/old", "a.test") + head_for("/new?x=1", "a.test", "https://a.test/old")}},
      {"other_origin_on_a_new_connection",
       "https://a.test/old",
       {{redirect_to("https://b.test/x", 302)}, {std::string(kOk)}},
       "200 https://b.test/x",
       {head_for("/old", "a.test"), head_for("/x", "b.test", "https://a.test/old")}},
      {"longest_chain_followed", "https://a.test/", {followed}, "200 https://a.test/loop", {}},
      {"one_redirect_too_many",
       "https://a.test/",
       {too_many},
       failure_at("Redirect", "/loop", "TooManyRedirects"),
       {}},
      // The next hop's scheme is checked like the first one's.
      {"redirect_to_another_scheme",
       "https://a.test/",
       {{redirect_to("ftp://a.test/")}},
       failure_at("Builder", "/", "BadScheme", "ftp"),
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    std::vector<std::shared_ptr<TransportScript>> conns;
    for (const auto& answers : c.connections) conns.push_back(serve(answers));
    EXPECT_EQ(run(c.url), c.want);
    // An empty `written` list leaves the traffic unchecked, as in the long chains, where the
    // outcome alone matters.
    for (std::size_t i = 0; i < c.written.size() && i < conns.size(); ++i) {
      EXPECT_EQ(conns[i]->written, c.written[i]) << "connection " << i;
    }
  }
}

TEST_F(ClientExecuteTest, Failures) {
  struct Case {
    const char* name;
    std::string_view url;
    bool connect_fails;
    std::string_view answer;
    std::string want;
  };
  const Case cases[] = {
      {"scheme_not_http", "ftp://a.test/", false, "",
       failure_at("Builder", "/", "BadScheme", "ftp")},
      {"connect_fails", "https://a.test/", true, "",
       failure_at("Request", "/", "ExchangeError(Connect, \"connection refused\")")},
      {"peer_closes_before_answering", "https://a.test/", false, "",
       failure_at("Request", "/", "ExchangeError(IncompleteMessage)")},
      {"malformed_head", "https://a.test/", false, "HTTP/1.1 2x0 OK\r\n\r\n",
       failure_at("Request", "/", "ExchangeError(Parse(Status))")},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    reset();
    if (c.connect_fails) {
      connector_->fail("connection refused");
    } else {
      // Served with no answers, so run() feeds nothing and the bytes or end of stream set below
      // are all the peer sends.
      auto script = serve({});
      if (c.answer.empty()) {
        script->release_at_written = 1;
        script->push_eof();
      } else {
        script->release_at_written = 1;
        script->push(std::string(c.answer));
      }
    }
    EXPECT_EQ(run(c.url), c.want);
    // A refused connection still counts as one target, while ftp counts none: execute rejects the
    // scheme before it asks for a route or a connection.
    EXPECT_EQ(connector_->targets.size(), c.url.starts_with("https") ? 1u : 0u);
  }
}

// Asio throws std::system_error where it cannot build an operation (a
// descriptor it cannot register); such an exception inside the request's task
// answers the request with its IoError instead of vanishing.
TEST_F(ClientExecuteTest, ExceptionInsideTheTaskAnswersTheRequest) {
  // Its route succeeds, so the request gets as far as connecting, where the exception is raised.
  struct Throwing final : Connector {
    std::expected<Route, net::ConnectError> route(const url::Url& target) const override {
      return Route{{net::DomainName{std::string(target.host_str().value_or(""))}, 443, true}};
    }
    asio::awaitable<std::expected<net::TransportPtr, FailurePtr>> connect(const url::Url&,
                                                                          Route) override {
      // The co_return below makes this function a coroutine, so the exception surfaces where the
      // result is awaited, inside the task, and not at the call.
      if (fail) throw std::system_error(ENOSPC, std::system_category(), "register");
      co_return std::unexpected(make_failure(MessageFailure("not reached")));
    }
    bool fail = true;
  };
  auto connector = std::make_shared<Throwing>();
  async_client_->connector = connector;
  async_client_->pool = std::make_shared<ConnectionPool>(io_.get_executor(), connector,
                                                         async_client_->post_from_outside);
  // The expected text has the ExchangeError(Connect, ...) layer that send_once puts around a
  // failed acquire, with the system error kept inside it.
  EXPECT_EQ(run("https://a.test/"),
            failure_at("Request", "/",
                       "ExchangeError(Connect, Os { code: 28, kind: StorageFull, message: \"No "
                       "space left on device\" })"));
}

// A plain-http request through a plain-HTTP proxy: the absolute-form target
// and the proxy's credentials, which stay in the list for the next hop.
TEST_F(ClientExecuteTest, PlainHttpThroughAProxy) {
  ProxyEndpoint proxy;
  proxy.target = {net::DomainName{"proxy.test"}, 3128, false};
  proxy.authority = "proxy.test:3128";
  proxy.credentials = "Basic dXNlcjpwYXNz";
  connector_->proxy = proxy;
  // One script holds both answers because the second hop is expected on the same proxy connection.
  auto c = serve({redirect_to("/next"), std::string(kOk)});
  EXPECT_EQ(run("http://a.test/x?y=1"), "200 http://a.test/next");
  // Credentials follow the defaults because execute appends them after merging those; the referer
  // comes later still, added by the redirect. Both targets are absolute, as the route is decided
  // again for each hop and again leads through the proxy.
  EXPECT_EQ(c->written,
            "GET http://a.test/x?y=1 HTTP/1.1\r\naccept: */*\r\n"
            "proxy-authorization: Basic dXNlcjpwYXNz\r\nhost: a.test\r\n\r\n"
            "GET http://a.test/next HTTP/1.1\r\naccept: */*\r\n"
            "proxy-authorization: Basic dXNlcjpwYXNz\r\nreferer: http://a.test/x?y=1\r\n"
            "host: a.test\r\n\r\n");
}

}  // namespace
}  // namespace sq::client
