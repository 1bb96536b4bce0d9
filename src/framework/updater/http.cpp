#include "framework/updater/http.h"

#include <curl/curl.h>

#include <array>
#include <chrono>
#include <memory>
#include <mutex>
#include <vector>

#include "build_config.h"
#include "core/stop.h"
#include "platform/net.h"
#ifdef _WIN32
#include "platform/windows/tls.h"
#endif

namespace tavro::fw::update::http {

namespace {

constexpr int kMaxRedirects = 10;

char lower(char c) {
  return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c;
}

bool iequals(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string_view trim(std::string_view text) {
  while (!text.empty() && (text.front() == ' ' || text.front() == '\t')) text.remove_prefix(1);
  while (!text.empty() && (text.back() == ' ' || text.back() == '\t' || text.back() == '\r' ||
                           text.back() == '\n')) {
    text.remove_suffix(1);
  }
  return text;
}

// The one libcurl set-up of the process, and the caches that every request
// shares: resolved names and TLS sessions. Connections are not shared, since
// libcurl's connection cache is not safe to share between threads that run
// transfers at the same time. Kept until the process ends, so that no
// request on another thread can outlive it.
class Shared {
 public:
  static Shared& get() {
    static Shared* shared = new Shared();
    return *shared;
  }

  CURLSH* share() const { return share_; }

 private:
  Shared() {
    curl_global_init(CURL_GLOBAL_DEFAULT);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Shared::lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Shared::unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }

  static void lock(CURL*, curl_lock_data data, curl_lock_access, void* user) {
    static_cast<Shared*>(user)->mutex(data).lock();
  }
  static void unlock(CURL*, curl_lock_data data, void* user) {
    static_cast<Shared*>(user)->mutex(data).unlock();
  }
  std::mutex& mutex(curl_lock_data data) {
    const auto index = static_cast<std::size_t>(data);
    return mutexes_[index < mutexes_.size() ? index : 0];
  }

  CURLSH* share_ = nullptr;
  std::array<std::mutex, CURL_LOCK_DATA_LAST> mutexes_;
};

struct EasyDeleter {
  void operator()(CURL* easy) const { curl_easy_cleanup(easy); }
};
struct ListDeleter {
  void operator()(curl_slist* list) const { curl_slist_free_all(list); }
};
struct UrlDeleter {
  void operator()(CURLU* url) const { curl_url_cleanup(url); }
};
struct CurlFree {
  void operator()(char* text) const { curl_free(text); }
};
struct MultiDeleter {
  void operator()(CURLM* multi) const { curl_multi_cleanup(multi); }
};

// Runs the transfer of `easy` to its end, or until `stop` is requested: the
// stop wakes the wait for the network at once, also in a connection attempt
// or a transfer that has stalled. Sets `stopped` then.
CURLcode perform(CURL* easy, const StopToken& stop, bool& stopped) {
  if (!stop.stop_possible()) return curl_easy_perform(easy);
  std::unique_ptr<CURLM, MultiDeleter> multi(curl_multi_init());
  if (!multi) return CURLE_OUT_OF_MEMORY;
  CURLM* const m = multi.get();
  if (curl_multi_add_handle(m, easy) != CURLM_OK) return CURLE_FAILED_INIT;
  CURLcode result = CURLE_OK;
  {
    const StopCallback wake(stop, [m] { curl_multi_wakeup(m); });
    for (;;) {
      if (stop.stop_requested()) {
        stopped = true;
        result = CURLE_ABORTED_BY_CALLBACK;
        break;
      }
      int running = 0;
      if (curl_multi_perform(m, &running) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
      if (running == 0) {
        int left = 0;
        const CURLMsg* message = curl_multi_info_read(m, &left);
        result =
            (message && message->msg == CURLMSG_DONE) ? message->data.result : CURLE_FAILED_INIT;
        break;
      }
      // libcurl asks for no more than its own time-outs need; the second is
      // only an upper bound between two looks at the transfer.
      if (curl_multi_poll(m, nullptr, 0, 1000, nullptr) != CURLM_OK) {
        result = CURLE_FAILED_INIT;
        break;
      }
    }
  }
  curl_multi_remove_handle(m, easy);
  return result;
}

// Where a URL points: scheme, host and port, the port filled in from the
// scheme when the URL has none.
struct Origin {
  std::string scheme, host, port;
  bool operator==(const Origin&) const = default;
};

std::optional<Origin> origin_of(const std::string& url) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, url.c_str(), 0) != CURLUE_OK) {
    return std::nullopt;
  }
  const auto part = [&](CURLUPart which, unsigned flags) -> std::optional<std::string> {
    char* raw = nullptr;
    if (curl_url_get(handle.get(), which, &raw, flags) != CURLUE_OK) return std::nullopt;
    std::unique_ptr<char, CurlFree> text(raw);
    std::string out(text.get());
    for (char& c : out) c = lower(c);
    return out;
  };
  auto scheme = part(CURLUPART_SCHEME, 0);
  auto host = part(CURLUPART_HOST, 0);
  auto port = part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
  if (!scheme || !host || !port) return std::nullopt;
  return Origin{std::move(*scheme), std::move(*host), std::move(*port)};
}

// `location` read against `base`, as a browser reads a link: a relative one
// is resolved, characters a URL cannot hold are percent-encoded.
std::optional<std::string> resolve(const std::string& base, const std::string& location) {
  std::unique_ptr<CURLU, UrlDeleter> handle(curl_url());
  if (!handle || curl_url_set(handle.get(), CURLUPART_URL, base.c_str(), 0) != CURLUE_OK ||
      curl_url_set(handle.get(), CURLUPART_URL, location.c_str(),
                   CURLU_URLENCODE | CURLU_ALLOW_SPACE) != CURLUE_OK) {
    return std::nullopt;
  }
  char* raw = nullptr;
  if (curl_url_get(handle.get(), CURLUPART_URL, &raw, 0) != CURLUE_OK) return std::nullopt;
  std::unique_ptr<char, CurlFree> text(raw);
  return std::string(text.get());
}

bool is_token_char(char c) {
  if ((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return true;
  return std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Header names and values come from pages too; a line break in one would
// let it add headers of its own choosing to the request.
Result<void> check_header(const std::string& name, const std::string& value) {
  if (name.empty()) return fail("invalid HTTP header name: empty");
  for (const char c : name) {
    if (!is_token_char(c)) return fail("invalid HTTP header name: \"" + name + "\"");
  }
  for (const char c : value) {
    if (c == '\r' || c == '\n' || c == '\0') {
      return fail("invalid HTTP header value for \"" + name + "\"");
    }
  }
  return {};
}

bool is_followed_redirect(long status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

// "HTTP/1.1 200 OK", "HTTP/2 404": the status code, or 0.
long status_of(std::string_view line) {
  const std::size_t space = line.find(' ');
  if (space == std::string_view::npos || line.size() < space + 4) return 0;
  long status = 0;
  for (std::size_t i = space + 1; i < space + 4; ++i) {
    if (line[i] < '0' || line[i] > '9') return 0;
    status = status * 10 + (line[i] - '0');
  }
  return status;
}

// One request and its response as libcurl reports them: the head collected
// line by line, and the body handed on or, for a redirect that will be
// followed, never read.
//
// libcurl is told to leave Content-Length alone, and the body's end is told
// here: by the chunked framing when the response has a Transfer-Encoding
// (libcurl decodes it; Content-Length then means nothing to the framing), by
// a Content-Length read strictly otherwise, else by the end of the
// connection.
struct Exchange {
  const Handlers* handlers = nullptr;
  Head head;
  long status = 0;  // of the response whose head is being read
  bool head_ended = false;
  bool head_delivered = false;
  bool redirect = false;
  bool stopped = false;
  // The body's length when Content-Length frames it, what has come of it,
  // and whether it is whole: the transfer is then ended here.
  std::optional<std::uint64_t> length;
  std::uint64_t received = 0;
  bool complete = false;
  std::optional<std::string> framing_error;

  // At the blank line that ends a head. Returns false to end the transfer
  // here: the body is empty or not needed, or cannot be framed.
  bool end_head() {
    // An informational answer is followed by the real one.
    if (status >= 100 && status < 200) return true;
    // What follows a chunked body's end are its trailers.
    if (head_ended) return true;
    head_ended = true;
    redirect = is_followed_redirect(status) && head.header("Location").has_value();
    if (redirect) {
      complete = true;
      return false;
    }
    if (status == 204 || status == 304 || head.header("Transfer-Encoding")) return true;
    std::optional<std::string> value;
    for (const auto& [name, text] : head.headers) {
      if (!iequals(name, "Content-Length")) continue;
      if (value && *value != text) value = "";  // two lengths that differ
      if (!value) value = text;
    }
    if (!value) return true;
    length = parse_content_length(*value);
    if (!length) {
      framing_error = "the response's Content-Length \"" + *value +
                      "\" is no length, and without chunked framing the body's end cannot be "
                      "told";
      return false;
    }
    if (*length == 0) {
      complete = true;
      return false;
    }
    return true;
  }

  // The head ends before the first piece; whether it is a redirect that
  // will be followed is known from then on.
  bool deliver_head() {
    if (head_delivered) return true;
    head_delivered = true;
    head.status = status;
    if (redirect || !handlers->head) return true;
    if (!handlers->head(head)) {
      stopped = true;
      return false;
    }
    return true;
  }

  static std::size_t on_header(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    const std::string_view line(data, length);
    // Each response (an informational one, then the final one) begins with
    // its status line; only the last one's headers count.
    if (line.starts_with("HTTP/")) {
      self.status = status_of(line);
      self.head.headers.clear();
      return length;
    }
    if (self.head_ended) return length;
    if (line == "\r\n" || line == "\n") return self.end_head() ? length : 0;
    if (!line.empty() && (line.front() == ' ' || line.front() == '\t')) {
      // A folded line continues the previous header's value.
      if (!self.head.headers.empty()) {
        auto& value = self.head.headers.back().second;
        value += ' ';
        value += trim(line);
      }
      return length;
    }
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos) return length;
    self.head.headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                   std::string(trim(line.substr(colon + 1))));
    return length;
  }

  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto& self = *static_cast<Exchange*>(user);
    const std::size_t length = size * count;
    if (!self.deliver_head()) return 0;
    if (self.redirect || length == 0) return length;
    // Bytes past the announced length belong to no body of ours.
    std::size_t take = length;
    if (self.length) {
      take = static_cast<std::size_t>(std::min<std::uint64_t>(take, *self.length - self.received));
    }
    self.received += take;
    if (take > 0 && self.handlers->piece) {
      const std::span piece(reinterpret_cast<const std::uint8_t*>(data), take);
      if (!self.handlers->piece(piece)) {
        self.stopped = true;
        return 0;
      }
    }
    if (self.length && self.received == *self.length) {
      self.complete = true;
      return 0;
    }
    return length;
  }
};

#ifdef _WIN32
// Schannel checks the server's certificate during the handshake on Windows,
// but Wine's does not; so once the connection is made and before the request
// goes out, the certificate is checked once more with the system's own chain
// engine and trusted roots, as Schannel does it on Windows.
// Each hop has a new handle and no connection is shared, so every request
// of ours comes after a handshake that was checked.
struct CertificateCheck {
  CURL* easy = nullptr;
  std::string host;
  bool check_name = true;
  std::optional<std::string> failure;

  static int on_connected(void* user, char*, char*, int, int) {
    auto& self = *static_cast<CertificateCheck*>(user);
    curl_tlssessioninfo* session = nullptr;
    if (curl_easy_getinfo(self.easy, CURLINFO_TLS_SSL_PTR, &session) != CURLE_OK || !session ||
        session->backend != CURLSSLBACKEND_SCHANNEL || !session->internals) {
      self.failure = "the server's certificate is not trusted: the connection has no TLS";
      return CURL_PREREQFUNC_ABORT;
    }
    auto checked =
        platform::windows::check_server_certificate(session->internals, self.host, self.check_name);
    if (checked) return CURL_PREREQFUNC_OK;
    self.failure = checked.error();
    return CURL_PREREQFUNC_ABORT;
  }
};
#endif

std::string transport_failure(const std::string& url, CURLcode code, const char* detail) {
  const std::string text = (detail && *detail) ? detail : curl_easy_strerror(code);
  return "error sending request for url (" + url + "): " + text;
}

}  // namespace

std::optional<std::string> Head::header(std::string_view name) const {
  for (const auto& [key, value] : headers) {
    if (iequals(key, name)) return value;
  }
  return std::nullopt;
}

bool has_header(const Headers& headers, std::string_view name) {
  for (const auto& header : headers) {
    if (iequals(header.first, name)) return true;
  }
  return false;
}

const std::string& user_agent() {
  static const std::string agent = std::string("tavro-updater/") + build::kVersion;
  return agent;
}

Result<Head> get(const std::string& url, const Headers& defaults, const RequestOptions& options,
                 const Handlers& handlers) {
  for (const Headers* list : {&options.headers, &defaults}) {
    for (const auto& [name, value] : *list) {
      if (auto checked = check_header(name, value); !checked) {
        return std::move(checked).take_error();
      }
    }
  }
  const Shared& shared = Shared::get();

  using Clock = std::chrono::steady_clock;
  std::optional<Clock::time_point> deadline;
  if (options.timeout) deadline = Clock::now() + *options.timeout;

  // The page's headers were given for one origin; once a hop is elsewhere
  // they stay behind, also should a later hop return.
  const auto headers_origin = origin_of(options.headers_for.value_or(url));
  bool page_headers = headers_origin.has_value();
  std::string current = url;
  for (int hop = 0;; ++hop) {
    std::unique_ptr<CURL, EasyDeleter> easy(curl_easy_init());
    if (!easy) return fail(transport_failure(current, CURLE_FAILED_INIT, nullptr));
    CURL* const h = easy.get();

    const auto here = origin_of(current);
    page_headers = page_headers && here && *here == *headers_origin;
    Headers sent;
    if (page_headers) sent = options.headers;
    for (const auto& header : defaults) {
      if (!has_header(sent, header.first)) sent.push_back(header);
    }

    curl_slist* raw_list = nullptr;
    for (const auto& [name, value] : sent) {
      // "Name;" is libcurl's way to send a header with an empty value.
      const std::string line = value.empty() ? name + ";" : name + ": " + value;
      curl_slist* grown = curl_slist_append(raw_list, line.c_str());
      if (!grown) {
        curl_slist_free_all(raw_list);
        return fail(transport_failure(current, CURLE_OUT_OF_MEMORY, nullptr));
      }
      raw_list = grown;
    }
    std::unique_ptr<curl_slist, ListDeleter> list(raw_list);

    Exchange exchange;
    exchange.handlers = &handlers;
    std::array<char, CURL_ERROR_SIZE> error{};

    curl_easy_setopt(h, CURLOPT_URL, current.c_str());
    curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_IGNORE_CONTENT_LENGTH, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_USERAGENT, user_agent().c_str());
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, list.get());
    curl_easy_setopt(h, CURLOPT_SHARE, shared.share());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, error.data());
    curl_easy_setopt(h, CURLOPT_SUPPRESS_CONNECT_HEADERS, 1L);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, &Exchange::on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &exchange);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &Exchange::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &exchange);
    // A certificate for another host is an invalid certificate too, so
    // accepting invalid certificates also stops the host-name check.
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, options.accept_invalid_certs ? 0L : 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST,
                     (options.accept_invalid_certs || options.accept_invalid_hostnames) ? 0L : 2L);
    if (options.ca_file) curl_easy_setopt(h, CURLOPT_CAINFO, options.ca_file->c_str());
#ifdef _WIN32
    // Schannel also asks whether a certificate was revoked, and fails when
    // no revocation server answers. The check stays, but an unanswered one
    // is not taken as a refusal, as no check at all is made on Linux.
    curl_easy_setopt(h, CURLOPT_SSL_OPTIONS, static_cast<long>(CURLSSLOPT_REVOKE_BEST_EFFORT));
    CertificateCheck certificate_check;
    const auto target_origin = origin_of(current);
    // A named file of certificates takes the system's place, and libcurl
    // then checks the chain against it itself.
    if (target_origin && target_origin->scheme == "https" && !options.accept_invalid_certs &&
        !options.ca_file) {
      certificate_check.easy = h;
      certificate_check.host = target_origin->host;
      certificate_check.check_name = !options.accept_invalid_hostnames;
      curl_easy_setopt(h, CURLOPT_PREREQFUNCTION, &CertificateCheck::on_connected);
      curl_easy_setopt(h, CURLOPT_PREREQDATA, &certificate_check);
    }
#endif
    // A proxy the caller names wins; else the system's setting, where the
    // system keeps one that libcurl does not read itself.
    std::optional<std::string> system_proxy;
    if (options.proxy) {
      curl_easy_setopt(h, CURLOPT_PROXY, options.proxy->c_str());
    } else if (const auto target = origin_of(current)) {
      system_proxy = platform::system_proxy(target->scheme, target->host);
      if (system_proxy) curl_easy_setopt(h, CURLOPT_PROXY, system_proxy->c_str());
    }
    if (deadline) {
      const auto left =
          std::chrono::duration_cast<std::chrono::milliseconds>(*deadline - Clock::now()).count();
      if (left <= 0) return fail(transport_failure(current, CURLE_OPERATION_TIMEDOUT, nullptr));
      curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, static_cast<long>(left));
    }

    bool shut_down = false;
    const CURLcode code = perform(h, options.stop, shut_down);
    if (shut_down) {
      return fail(transport_failure(current, code, "the transfer was stopped: shutting down"));
    }
    if (exchange.framing_error) {
      return fail(transport_failure(current, code, exchange.framing_error->c_str()));
    }
    if (exchange.stopped) return std::move(exchange.head);
#ifdef _WIN32
    if (certificate_check.failure) {
      return fail(transport_failure(current, code, certificate_check.failure->c_str()));
    }
#endif
    if (code != CURLE_OK && !exchange.complete) {
      return fail(transport_failure(current, code, error.data()));
    }
    if (exchange.length && exchange.received < *exchange.length) {
      const std::string cut = "transfer closed with " +
                              std::to_string(*exchange.length - exchange.received) +
                              " bytes remaining to read";
      return fail(transport_failure(current, CURLE_PARTIAL_FILE, cut.c_str()));
    }
    if (!exchange.deliver_head()) return std::move(exchange.head);
    if (!exchange.redirect) return std::move(exchange.head);

    if (hop == kMaxRedirects) {
      return fail(transport_failure(current, CURLE_TOO_MANY_REDIRECTS, nullptr));
    }
    // The transfer ends at the redirect's head, before libcurl would work
    // out where it points, so the location is resolved here, as libcurl
    // does.
    const std::string location = exchange.head.header("Location").value_or("");
    const auto from = origin_of(current);
    const auto resolved = resolve(current, location);
    if (!resolved || !from) {
      return fail("error following redirect for url (" + current +
                  "): the location cannot be read: " + location);
    }
    std::string next = *resolved;
    const auto to = origin_of(next);
    if (!to) {
      return fail("error following redirect for url (" + current +
                  "): the location cannot be read: " + next);
    }
    if (from->scheme == "https" && to->scheme == "http" && !options.allow_insecure_transport) {
      return fail("error following redirect for url (" + current +
                  "): refused to leave https for " + next);
    }
    current = std::move(next);
  }
}

Result<Json> decode_json(std::string_view body) {
  constexpr std::size_t kMaxDepth = 128;
  constexpr std::size_t kMaxMembers = 10'000;
  constexpr std::size_t kMaxAllMembers = 100'000;
  const std::string prefix = "error decoding response body: ";

  // A single pass over the text counts nesting and object members, minding
  // strings and their escapes; what is not JSON is left for the parser.
  struct Level {
    bool object;
    std::size_t members;
  };
  std::vector<Level> levels;
  std::size_t all_members = 0;
  bool in_string = false;
  for (std::size_t i = 0; i < body.size(); ++i) {
    const char c = body[i];
    if (in_string) {
      if (c == '\\') {
        ++i;
      } else if (c == '"') {
        in_string = false;
      }
      continue;
    }
    switch (c) {
      case '"':
        in_string = true;
        break;
      case '{':
      case '[':
        if (levels.size() == kMaxDepth) {
          return fail(prefix + "recursion limit exceeded at byte " + std::to_string(i + 1));
        }
        levels.push_back({c == '{', 0});
        break;
      case '}':
      case ']':
        if (!levels.empty()) levels.pop_back();
        break;
      case ':':
        if (!levels.empty() && levels.back().object) {
          if (++levels.back().members > kMaxMembers || ++all_members > kMaxAllMembers) {
            return fail(prefix + "too many object members at byte " + std::to_string(i + 1));
          }
        }
        break;
      default:
        break;
    }
  }

  try {
    return Json::parse(body);
  } catch (const Json::exception& error) {
    // The library's texts begin with its own error code in brackets.
    std::string_view text = error.what();
    if (text.starts_with("[json.exception.")) {
      const std::size_t close = text.find("] ");
      if (close != std::string_view::npos) text.remove_prefix(close + 2);
    }
    return fail(prefix + std::string(text));
  }
}

std::string_view reason_phrase(long status) {
  static constexpr std::pair<long, std::string_view> kPhrases[] = {
      {100, "Continue"},
      {101, "Switching Protocols"},
      {102, "Processing"},
      {103, "Early Hints"},
      {200, "OK"},
      {201, "Created"},
      {202, "Accepted"},
      {203, "Non-Authoritative Information"},
      {204, "No Content"},
      {205, "Reset Content"},
      {206, "Partial Content"},
      {207, "Multi-Status"},
      {208, "Already Reported"},
      {226, "IM Used"},
      {300, "Multiple Choices"},
      {301, "Moved Permanently"},
      {302, "Found"},
      {303, "See Other"},
      {304, "Not Modified"},
      {305, "Use Proxy"},
      {307, "Temporary Redirect"},
      {308, "Permanent Redirect"},
      {400, "Bad Request"},
      {401, "Unauthorized"},
      {402, "Payment Required"},
      {403, "Forbidden"},
      {404, "Not Found"},
      {405, "Method Not Allowed"},
      {406, "Not Acceptable"},
      {407, "Proxy Authentication Required"},
      {408, "Request Timeout"},
      {409, "Conflict"},
      {410, "Gone"},
      {411, "Length Required"},
      {412, "Precondition Failed"},
      {413, "Payload Too Large"},
      {414, "URI Too Long"},
      {415, "Unsupported Media Type"},
      {416, "Range Not Satisfiable"},
      {417, "Expectation Failed"},
      {418, "I'm a teapot"},
      {421, "Misdirected Request"},
      {422, "Unprocessable Entity"},
      {423, "Locked"},
      {424, "Failed Dependency"},
      {425, "Too Early"},
      {426, "Upgrade Required"},
      {428, "Precondition Required"},
      {429, "Too Many Requests"},
      {431, "Request Header Fields Too Large"},
      {451, "Unavailable For Legal Reasons"},
      {500, "Internal Server Error"},
      {501, "Not Implemented"},
      {502, "Bad Gateway"},
      {503, "Service Unavailable"},
      {504, "Gateway Timeout"},
      {505, "HTTP Version Not Supported"},
      {506, "Variant Also Negotiates"},
      {507, "Insufficient Storage"},
      {508, "Loop Detected"},
      {510, "Not Extended"},
      {511, "Network Authentication Required"},
  };
  for (const auto& [code, phrase] : kPhrases) {
    if (code == status) return phrase;
  }
  return "<unknown status code>";
}

std::optional<std::uint64_t> parse_content_length(std::string_view value) {
  for (const char c : value) {
    const auto u = static_cast<unsigned char>(c);
    if (!(u == '\t' || (u >= 0x20 && u <= 0x7e))) return std::nullopt;
  }
  if (value.starts_with('+')) value.remove_prefix(1);
  if (value.empty()) return std::nullopt;
  std::uint64_t number = 0;
  constexpr std::uint64_t kMax = ~std::uint64_t{0};
  for (const char c : value) {
    if (c < '0' || c > '9') return std::nullopt;
    const auto digit = static_cast<std::uint64_t>(c - '0');
    if (number > (kMax - digit) / 10) return std::nullopt;
    number = number * 10 + digit;
  }
  return number;
}

}  // namespace tavro::fw::update::http
