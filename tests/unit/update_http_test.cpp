/*
 * Tests the updater's HTTP layer: first its pure helpers for lengths, reason phrases and JSON,
 * then http::get against a local server with HTTPS and plain HTTP addresses. The client tests
 * share one server started by the fixture and go through fetch, which records the head, the body
 * and the order of the callbacks. Most are tables whose rows name a URL, the options and the
 * expected result or a part of the error text. The last test uses a bare socket instead, since it
 * needs a peer that takes the request and does not answer.
 */
#include <gtest/gtest.h>

#include <cctype>
#include <chrono>
#include <fstream>
#include <future>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "build_config.h"
#include "framework/updater/http.h"
#include "loopback.h"
#include "update_server.h"

namespace {

namespace http = tavro::fw::update::http;
using tavro::StopSource;
using tavro::fw::update::RequestOptions;
using tavro::test::UpdateServer;

// The accepted form is one optional plus sign followed by ASCII digits, with a value that fits 64
// bits. Leading zeros are fine; spaces, a minus sign, hex and exponents are not. Overflow gives no
// value instead of wrapping to a small number that would end a body early.
TEST(ContentLength, IsReadStrictly) {
  const struct {
    const char* value;
    std::optional<std::uint64_t> expected;
  } kCases[] = {
      {"0", 0},
      {"1234", 1234},
      {"+42", 42},
      {"007", 7},
      {"18446744073709551615", 18446744073709551615ULL},
      {"18446744073709551616", std::nullopt},  // one past the largest
      {"99999999999999999999", std::nullopt},
      {"", std::nullopt},
      {"+", std::nullopt},
      {"++1", std::nullopt},
      {"-1", std::nullopt},
      {"1 2", std::nullopt},
      {" 12", std::nullopt},
      {"12\t", std::nullopt},
      {"0x10", std::nullopt},
      {"1e3", std::nullopt},
      {"12\x7f", std::nullopt},
      {"\xd9\xa1", std::nullopt},  // an Arabic-Indic digit one
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.value);
    EXPECT_EQ(http::parse_content_length(c.value), c.expected);
  }
}

// Codes without a registered phrase get a fixed placeholder, so callers can put the result
// straight into a message. 306 is in the table because it lies among known redirect codes and
// still has no phrase.
TEST(ReasonPhrase, NamesRegisteredCodesOnly) {
  const struct {
    long status;
    const char* phrase;
  } kCases[] = {
      {200, "OK"},
      {404, "Not Found"},
      {429, "Too Many Requests"},
      {500, "Internal Server Error"},
      {511, "Network Authentication Required"},
      {299, "<unknown status code>"},
      {306, "<unknown status code>"},
      {599, "<unknown status code>"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.status);
    EXPECT_EQ(http::reason_phrase(c.status), c.phrase);
  }
}

TEST(DecodeJson, RefusesWhatIsNoJsonOrTooDeep) {
  // The limit is inclusive: 128 open brackets decode and 129 do not. Both texts are balanced, so
  // depth is the only thing that can be wrong with the second.
  const std::string deep_ok = std::string(128, '[') + std::string(128, ']');
  const std::string too_deep = std::string(129, '[') + std::string(129, ']');
  // Far deeper than any stack would take if the parser ever saw it.
  const std::string hostile = "{\"a\":" + std::string(4'000'000, '[');
  std::string wide = "{";
  // The loop includes 10,000, which makes 10,001 members: "k0":0,"k1":0 and so on up to
  // "k10000":0. The keys differ, so none can be merged as a duplicate, and the text is valid JSON
  // that fails on its member count alone.
  for (int i = 0; i <= 10'000; ++i) wide += (i ? ",\"k" : "\"k") + std::to_string(i) + "\":0";
  wide += "}";

  // In the row with brackets inside a string, 1000 of them must not count as depth. The escaped
  // quote after them does not end the string either, so the bracket behind it is still text.
  const struct {
    const char* name;
    std::string body;
    const char* error;  // nullptr: decodes
  } kCases[] = {
      {"object", R"({"version":"1.0.0"})", nullptr},
      {"128 levels", deep_ok, nullptr},
      {"brackets inside a string", "[\"" + std::string(1000, '[') + "\\\"[\"]", nullptr},
      {"129 levels", too_deep, "recursion limit exceeded"},
      {"4 million levels", hostile, "recursion limit exceeded"},
      {"an object of 10001 members", wide, "too many object members"},
      {"HTML", "<!doctype html><html><body>Oi</body></html>", "syntax error"},
      {"empty", "", "syntax error"},
      {"invalid UTF-8", "{\"version\":\"1.0.0\xff\"}", "UTF-8"},
      {"trailing text", "{} {}", "syntax error"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto json = http::decode_json(c.body);
    if (!c.error) {
      EXPECT_TRUE(json) << json.error();
      continue;
    }
    ASSERT_FALSE(json);
    EXPECT_TRUE(json.error().starts_with("error decoding response body: ")) << json.error();
    // Only a part of the message is compared, so the rest of the parser's wording may vary. The
    // prefix checked above is fixed.
    EXPECT_NE(json.error().find(c.error), std::string::npos) << json.error();
  }
}

// Holds the server, which is started once for the suite, and the helpers that turn a request into
// values a test can compare. The tests do not change the server's files, so they can run in any
// order.
class HttpClient : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    server_ = std::make_unique<UpdateServer>();
    std::string big(3 * 1024 * 1024 + 17, '\0');
    // i * 7 alone would repeat after 256 bytes; i / 251 shifts the pattern by one every 251 bytes,
    // so pieces that are lost or out of order do not compare equal.
    for (std::size_t i = 0; i < big.size(); ++i) big[i] = static_cast<char>(i * 7 + i / 251);
    server_->put("big.bin", big);
    server_->put("manifest.json", R"({"version":"1.0.0"})");
  }
  static void TearDownTestSuite() { server_.reset(); }

  static RequestOptions trusting() {
    RequestOptions options;
    options.ca_file = server_->ca();
    return options;
  }

  // What one request produced. The head holds either the final response or the error; after a
  // failure the body may still contain what arrived before it. head_before_body also stays true
  // when no piece came.
  struct Fetched {
    tavro::Result<http::Head> head;
    std::string body;
    int heads = 0;
    bool head_before_body = true;
  };
  // `page` stands for the page's headers, `defaults` for the request's own.
  static Fetched fetch(const std::string& url, RequestOptions options,
                       const http::Headers& page = {}, const http::Headers& defaults = {}) {
    // Replaces whatever headers the options held, so a test must pass the page's headers as an
    // argument. The options are taken by value, which leaves the caller's copy unchanged.
    options.headers = page;
    std::string body;
    int heads = 0;
    bool order = true;
    http::Handlers handlers;
    handlers.head = [&](const http::Head&) {
      ++heads;
      return true;
    };
    handlers.piece = [&](std::span<const std::uint8_t> piece) {
      // A piece that comes before the head, or after a second one, clears the flag for good.
      order = order && heads == 1;
      // Appends by size, not as a C string, because the test file contains zero bytes.
      body.append(reinterpret_cast<const char*>(piece.data()), piece.size());
      return true;
    };
    auto head = http::get(url, defaults, options, handlers);
    return Fetched{std::move(head), std::move(body), heads, order};
  }

  static tavro::Json echoed(const Fetched& fetched) {
    // EXPECT and not ASSERT, since ASSERT can only be used in a function that returns void. The
    // reply is a JSON object of the request headers with names in lower case: X-Canal is looked up
    // as x-canal.
    EXPECT_TRUE(fetched.head) << fetched.head.error();
    return tavro::Json::parse(fetched.body);
  }

  static std::unique_ptr<UpdateServer> server_;
};

std::unique_ptr<UpdateServer> HttpClient::server_;

TEST_F(HttpClient, StreamsTheBodyAfterOneHead) {
  // The temporary stream lives until the end of the full expression, so its buffer is still valid
  // while the string is built from it.
  const std::string expected = std::string(
      std::istreambuf_iterator<char>(
          std::ifstream(server_->folder() / "files" / "big.bin", std::ios::binary).rdbuf()),
      {});
  // The same file with a Content-Length and then in chunks: the body must be identical either way.
  for (const char* query : {"", "?chunked=1"}) {
    SCOPED_TRACE(query);
    const auto fetched = fetch(server_->https("/file/big.bin") + query, trusting());
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.head->status, 200);
    EXPECT_EQ(fetched.heads, 1);
    EXPECT_TRUE(fetched.head_before_body);
    EXPECT_EQ(fetched.body, expected);
    // The empty query is the only one where the server states a length; with chunked=1 the header
    // must be absent.
    EXPECT_EQ(fetched.head->header("content-length").has_value(), *query == '\0');
  }
  // A head without a body is still announced.
  const auto empty = fetch(server_->https("/status/204"), trusting());
  ASSERT_TRUE(empty.head) << empty.head.error();
  EXPECT_EQ(empty.head->status, 204);
  EXPECT_EQ(empty.heads, 1);
}

// At most ten redirects are followed, and a step from https to http needs
// allow_insecure_transport. Going from http to https is allowed without it.
TEST_F(HttpClient, FollowsRedirectsWithinTheRules) {
  RequestOptions insecure = trusting();
  insecure.allow_insecure_transport = true;
  const std::string to_http =
      server_->https("/redirect?to=" + server_->http("/file/manifest.json"));
  const struct {
    const char* name;
    std::string url;
    RequestOptions options;
    const char* error;  // nullptr: the manifest arrives
  } kCases[] = {
      {"ten hops", server_->https("/chain/10"), trusting(), nullptr},
      {"eleven hops", server_->https("/chain/11"), trusting(), "Number of redirects hit maximum"},
      {"307 keeps going", server_->https("/redirect?code=307&to=/file/manifest.json"), trusting(),
       nullptr},
      {"https to http", to_http, trusting(), "refused to leave https"},
      {"https to http, allowed", to_http, insecure, nullptr},
      {"http to https", server_->http("/redirect?to=" + server_->https("/file/manifest.json")),
       trusting(), nullptr},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fetched = fetch(c.url, c.options);
    if (c.error) {
      ASSERT_FALSE(fetched.head);
      EXPECT_NE(fetched.head.error().find(c.error), std::string::npos) << fetched.head.error();
      // The head callback is for the final response only. Redirect responses on the way are not
      // announced, not even when the chain is refused in the end.
      EXPECT_EQ(fetched.heads, 0);
      continue;
    }
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.head->status, 200);
    EXPECT_EQ(fetched.body, R"({"version":"1.0.0"})");
  }
}

// Every byte but letters and digits percent-encoded, for a URL inside a
// query.
std::string encoded(const std::string& text) {
  static const char kHex[] = "0123456789ABCDEF";
  std::string out;
  for (const char c : text) {
    // std::isalnum is undefined for negative values, which a plain char can hold for bytes above
    // 0x7f.
    const auto byte = static_cast<unsigned char>(c);
    if (std::isalnum(byte)) {
      out += c;
    } else {
      out += '%';
      // High half first: a slash is 0x2f and becomes %2F.
      out += kHex[byte >> 4];
      out += kHex[byte & 0xf];
    }
  }
  return out;
}

// The page's headers were given for the update endpoint: they go to its
// origin and nowhere else, and a redirect that leaves it leaves them behind
// for good. The request's own headers go everywhere, in place of a page's
// header of the same name where that one stays behind.
TEST_F(HttpClient, SendsThePagesHeadersToTheirOriginOnly) {
  // Three headers that carry credentials, one custom header, and an Accept that collides with the
  // request's own default. The mixed case of the names checks that it plays no part in the
  // matching.
  const http::Headers page = {{"Authorization", "Bearer secret"},
                              {"cookie", "session=1"},
                              {"Proxy-Authorization", "Basic eDp5"},
                              {"X-Canal", "beta"},
                              {"Accept", "text/x-page"}};
  const http::Headers defaults = {{"Accept", "application/json"}};
  // 127.0.0.1 and localhost are two origins of one server.
  const std::string elsewhere = server_->https("/echo", "localhost");
  const std::string endpoint = server_->https("/download/latest.json");
  // Without headers_for the origin of the requested URL counts, with it the origin of that URL. In
  // the row that goes away and back, the innermost address is encoded twice because each redirect
  // decodes its query once. It ends at the first origin, yet the headers must stay dropped. An
  // origin includes the scheme, so plain http on the same host is another one.
  const struct {
    const char* name;
    std::string url;
    std::optional<std::string> headers_for;
    bool sent;
  } kCases[] = {
      {"the origin requested", server_->https("/echo"), std::nullopt, true},
      {"a redirect within it", server_->https("/redirect?to=/echo"), std::nullopt, true},
      {"a redirect to another origin", server_->https("/redirect?to=" + encoded(elsewhere)),
       std::nullopt, false},
      {"a redirect away and back",
       server_->https("/redirect?to=" +
                      encoded(server_->https("/redirect?to=" + encoded(server_->https("/echo")),
                                             "localhost"))),
       std::nullopt, false},
      {"the endpoint's origin", server_->https("/echo"), endpoint, true},
      {"another origin than the endpoint's", elsewhere, endpoint, false},
      {"the endpoint's host over plain http", server_->http("/echo"), endpoint, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    RequestOptions options = trusting();
    options.headers_for = c.headers_for;
    const auto seen = echoed(fetch(c.url, options, page, defaults));
    for (const char* name : {"authorization", "cookie", "proxy-authorization", "x-canal"}) {
      EXPECT_EQ(seen.contains(name), c.sent) << name;
    }
    // Accept arrives either way, only with a different value. This shows that the default replaces
    // the page's header and is not lost together with it.
    EXPECT_EQ(seen.value("accept", ""), c.sent ? "text/x-page" : "application/json");
    EXPECT_EQ(seen.value("user-agent", ""), "tavro-updater/" + std::string(tavro::build::kVersion));
  }
}

// Where a body ends: at the end of the chunked framing when there is one,
// whatever Content-Length says (a length that cannot be read is only an
// unknown size then); else after a Content-Length read strictly. Without
// chunked framing a length that cannot be read gives the body no end that
// HTTP/1.1 lets a client trust, so that is a failure.
TEST_F(HttpClient, EndsTheBodyByItsFramingAndAStrictContentLength) {
  const std::string whole = std::string(
      std::istreambuf_iterator<char>(
          std::ifstream(server_->folder() / "files" / "big.bin", std::ios::binary).rdbuf()),
      {});
  // The start of the message; the rows add the value as the server sent it, so %2B in a query
  // appears as a plus sign.
  const std::string unreadable = "the response's Content-Length \"";
  // The file has 3,145,745 bytes. With chunked framing a stated length of 7 is ignored and the
  // whole file arrives; without it, +42 ends the body after 42 bytes. The cut body stops after
  // half, 1,572,872 bytes, so libcurl reports 1,572,873 as remaining.
  const struct {
    const char* name;
    const char* query;
    std::optional<std::size_t> size;  // of the body received; none: a failure
    std::string error;
  } kCases[] = {
      {"chunked, length -5", "?chunked=1&length=-5", whole.size(), ""},
      {"chunked, length +", "?chunked=1&length=%2B", whole.size(), ""},
      {"chunked, length 1 2", "?chunked=1&length=1%202", whole.size(), ""},
      {"chunked, a length far too small", "?chunked=1&length=7", whole.size(), ""},
      {"unchunked, +42", "?length=%2B42", 42, ""},
      {"unchunked, a length shorter than the body", "?length=1000", 1000, ""},
      {"unchunked, length -5", "?length=-5", std::nullopt, unreadable + "-5\" is no length"},
      {"unchunked, length +", "?length=%2B", std::nullopt, unreadable + "+\" is no length"},
      {"unchunked, length 1 2", "?length=1%202", std::nullopt, unreadable + "1 2\" is no length"},
      {"a body cut short", "?short=1", std::nullopt,
       "transfer closed with " + std::to_string(whole.size() - whole.size() / 2) +
           " bytes remaining to read"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const std::string url = server_->https("/file/big.bin") + c.query;
    const auto fetched = fetch(url, trusting());
    if (!c.size) {
      ASSERT_FALSE(fetched.head);
      EXPECT_TRUE(fetched.head.error().starts_with("error sending request for url (" + url + "): "))
          << fetched.head.error();
      EXPECT_NE(fetched.head.error().find(c.error), std::string::npos) << fetched.head.error();
      continue;
    }
    ASSERT_TRUE(fetched.head) << fetched.head.error();
    EXPECT_EQ(fetched.heads, 1);
    // The bytes must be the start of the file, not just the right number of them. For the chunked
    // rows the size is the whole file, so substr returns it in full.
    EXPECT_EQ(fetched.body, whole.substr(0, *c.size));
  }
}

TEST_F(HttpClient, RefusesHeadersThatCouldSplitTheRequest) {
  // A line break inside a value, a space in a name, an empty name and a line break in a name. The
  // message has its own prefix instead of the one for failed transfers.
  const http::Headers cases[] = {
      {{"X-A", "1\r\nX-Injected: 1"}}, {{"X A", "1"}}, {{"", "1"}}, {{"X-A\n", "1"}}};
  for (const auto& headers : cases) {
    const auto fetched = fetch(server_->https("/echo"), trusting(), headers);
    ASSERT_FALSE(fetched.head);
    EXPECT_TRUE(fetched.head.error().starts_with("invalid HTTP header")) << fetched.head.error();
  }
  // An empty value is a header all the same.
  const auto empty = echoed(fetch(server_->https("/echo"), trusting(), {{"X-Empty", ""}}));
  EXPECT_EQ(empty.value("x-empty", "missing"), "");
}

TEST_F(HttpClient, ChecksCertificatesAsTheFlagsSay) {
  // The three flags are, in order: trust the server's authority, accept invalid certificates,
  // accept a wrong host name.
  const auto with = [](bool ca, bool certs, bool hostnames) {
    RequestOptions options;
    if (ca) options.ca_file = server_->ca();
    options.accept_invalid_certs = certs;
    options.accept_invalid_hostnames = hostnames;
    return options;
  };
  // The two checks are separate. Skipping names lets another host's certificate through only while
  // its authority is known; with an unknown authority that flag does not help. Accepting invalid
  // certificates covers both problems by itself.
  const struct {
    const char* name;
    std::string url;
    RequestOptions options;
    bool ok;
  } kCases[] = {
      {"trusted, right host", server_->https("/file/manifest.json", "localhost"),
       with(true, false, false), true},
      {"another host's certificate", server_->other("/file/manifest.json"),
       with(true, false, false), false},
      {"another host's, names not checked", server_->other("/file/manifest.json"),
       with(true, false, true), true},
      {"another host's, invalid accepted", server_->other("/file/manifest.json"),
       with(true, true, false), true},
      {"unknown authority", server_->https("/file/manifest.json"), with(false, false, false),
       false},
      {"unknown authority, names not checked", server_->https("/file/manifest.json"),
       with(false, false, true), false},
      {"unknown authority, invalid accepted", server_->https("/file/manifest.json"),
       with(false, true, false), true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fetched = fetch(c.url, c.options);
    EXPECT_EQ(fetched.head.ok(), c.ok) << (fetched.head ? "" : fetched.head.error());
    // Requires the failure to come from the TLS layer, so that a refused connection, for example,
    // cannot pass for a rejected certificate.
    if (!c.ok && !fetched.head) {
      EXPECT_NE(fetched.head.error().find("SSL"), std::string::npos) << fetched.head.error();
    }
  }
}

TEST_F(HttpClient, TransportFailuresCarryLibcurlsText) {
  // Without a bound the request to /hang would wait for an answer that does not come; 300 ms keeps
  // the test short.
  RequestOptions bounded = trusting();
  bounded.timeout = std::chrono::milliseconds(300);
  const std::string refused =
      "http://127.0.0.1:" + std::to_string(UpdateServer::closed_port()) + "/";
  // The text "onnect" leaves out the first letter so that both "Connect" and "connect" match, as
  // libcurl's wording differs between cases. The prefix must quote the URL exactly as it was
  // requested.
  const struct {
    const char* name;
    std::string url;
    RequestOptions options;
    const char* text;
  } kCases[] = {
      {"a server that never answers", server_->https("/hang"), bounded, "timed out"},
      {"nobody listening", refused, trusting(), "onnect"},
      {"connection closed unanswered", server_->http("/reset"), trusting(), "Empty reply"},
      {"no web scheme", "ftp://127.0.0.1/x", trusting(), "not supported"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto fetched = fetch(c.url, c.options);
    ASSERT_FALSE(fetched.head);
    EXPECT_TRUE(fetched.head.error().starts_with("error sending request for url (" + c.url + "): "))
        << fetched.head.error();
    EXPECT_NE(fetched.head.error().find(c.text), std::string::npos) << fetched.head.error();
  }
}

TEST_F(HttpClient, ServesSeveralThreadsAtOnce) {
  std::vector<std::thread> threads;
  // One counter per thread. The threads write to different elements and the vector is not resized
  // meanwhile, so no lock is needed.
  std::vector<int> ok(6, 0);
  for (std::size_t t = 0; t < ok.size(); ++t) {
    // t is captured by value because the loop goes on changing it while the threads run.
    threads.emplace_back([&, t] {
      for (int i = 0; i < 5; ++i) {
        const auto fetched =
            fetch(server_->https("/chain/2", i % 2 ? "localhost" : "127.0.0.1"), trusting());
        if (fetched.head && fetched.body == R"({"version":"1.0.0"})") ++ok[t];
      }
    });
  }
  // The counters may be read only after the joins, which also make the threads' writes visible
  // here.
  for (auto& thread : threads) thread.join();
  for (const int count : ok) EXPECT_EQ(count, 5);
}

// The runtime stops transfers as it shuts down: a request whose answer never
// comes ends at once with the stop, and a request made after it is not sent.
TEST(HttpStop, EndsATransferThatWaitsForAnAnswer) {
  namespace loop = tavro::testing;
  // Listens but runs no HTTP server, so the test decides how far the exchange gets.
  const auto listener = loop::listen_loopback(loop::Family::v4);
  ASSERT_TRUE(listener);
  const std::string url = "http://127.0.0.1:" + std::to_string(listener->port) + "/manifest.json";
  StopSource stop;
  RequestOptions options;
  options.stop = stop.token();
  // std::launch::async forces a second thread; a deferred call would not start until get() and the
  // steps below would have nothing to wait for. The lambda refers to url and options, which are
  // declared earlier and so outlive the future.
  auto fetched = std::async(std::launch::async, [&] { return http::get(url, {}, options, {}); });

  // Once the whole request has arrived the client waits for the answer.
  pollfd waiting{listener->fd.get(), POLLIN, 0};
  // A listening socket becomes readable when a connection is pending. The 60 seconds are a ceiling
  // for slow machines, not a delay.
  ASSERT_EQ(::poll(&waiting, 1, 60'000), 1);
  const loop::Fd peer(::accept(listener->fd.get(), nullptr, nullptr));
  std::string request;
  // A GET has no body, so the blank line ends the request. It can arrive in several reads, hence
  // the search over the collected text and not over one buffer.
  while (request.find("\r\n\r\n") == std::string::npos) {
    pollfd readable{peer.get(), POLLIN, 0};
    ASSERT_EQ(::poll(&readable, 1, 60'000), 1);
    char buffer[512];
    const ssize_t got = ::read(peer.get(), buffer, sizeof buffer);
    // 0 would mean that the client closed the connection before its request was complete, and a
    // negative value a read error.
    ASSERT_GT(got, 0);
    request.append(buffer, static_cast<std::size_t>(got));
  }
  // Comes after the whole request was read, so the stop meets a transfer that is waiting and not
  // one still connecting or sending.
  stop.request_stop();
  // The options set no timeout and the peer stays open and silent, so the stop is what ends the
  // transfer.
  ASSERT_EQ(fetched.wait_for(std::chrono::seconds(60)), std::future_status::ready);
  const auto head = fetched.get();
  ASSERT_FALSE(head);
  EXPECT_NE(head.error().find("stopped"), std::string::npos) << head.error();

  const auto again = http::get(url, {}, options, {});
  ASSERT_FALSE(again);
  // Uses the listener's pollfd again with a timeout of 0: the first connection was already
  // accepted, so a pending one could only come from the second request.
  EXPECT_EQ(::poll(&waiting, 1, 0), 0) << "a request went out after the stop";
}

}  // namespace
