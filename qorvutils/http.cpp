// HTTP GET over libcurl, read as a pull stream: the transfer advances only
// while the reader asks for bytes, so a large body is never held whole.
#include <curl/curl.h>

#include <cstring>
#include <mutex>

#include "absl/strings/ascii.h"
#include "absl/strings/numbers.h"
#include "absl/strings/match.h"
#include "absl/strings/str_cat.h"
#include "qorvutils/file.h"
#include "textfmt/textfmt.h"

namespace qorvutils {
namespace {

// A connection attempt that gets nowhere fails; the transfer itself has no limit.
constexpr long kConnectTimeoutSeconds = 30;

// Maps a status code to its standard reason phrase, or "" for unknown codes. Open uses it when no
// status line text was kept, so 404 gives "404 Not Found".
const char* ReasonPhrase(long code) {
  switch (code) {
    case 100: return "Continue";
    case 101: return "Switching Protocols";
    case 200: return "OK";
    case 201: return "Created";
    case 202: return "Accepted";
    case 203: return "Non-Authoritative Information";
    case 204: return "No Content";
    case 205: return "Reset Content";
    case 206: return "Partial Content";
    case 300: return "Multiple Choices";
    case 301: return "Moved Permanently";
    case 302: return "Found";
    case 303: return "See Other";
    case 304: return "Not Modified";
    case 305: return "Use Proxy";
    case 307: return "Temporary Redirect";
    case 308: return "Permanent Redirect";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 402: return "Payment Required";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 406: return "Not Acceptable";
    case 407: return "Proxy Authentication Required";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 410: return "Gone";
    case 411: return "Length Required";
    case 412: return "Precondition Failed";
    case 413: return "Request Entity Too Large";
    case 414: return "Request URI Too Long";
    case 415: return "Unsupported Media Type";
    case 416: return "Requested Range Not Satisfiable";
    case 417: return "Expectation Failed";
    case 418: return "I'm a teapot";
    case 421: return "Misdirected Request";
    case 422: return "Unprocessable Entity";
    case 423: return "Locked";
    case 424: return "Failed Dependency";
    case 425: return "Too Early";
    case 426: return "Upgrade Required";
    case 428: return "Precondition Required";
    case 429: return "Too Many Requests";
    case 431: return "Request Header Fields Too Large";
    case 451: return "Unavailable For Legal Reasons";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
    case 504: return "Gateway Timeout";
    case 505: return "HTTP Version Not Supported";
    case 506: return "Variant Also Negotiates";
    case 507: return "Insufficient Storage";
    case 508: return "Loop Detected";
    case 510: return "Not Extended";
    case 511: return "Network Authentication Required";
    default: return "";
  }
}

// One process-wide connection and DNS cache, like a default HTTP client.
class Shared {
 public:
  // The Shared object is made on first use, which also runs curl_global_init once, and it is never
  // destroyed. Transfers at process exit can therefore still refer to the share handle.
  static Shared& Get() {
    static Shared* s = new Shared;
    return *s;
  }
  CURLSH* handle() const { return share_; }

 private:
  Shared() {
    curl_global_init(CURL_GLOBAL_ALL);
    share_ = curl_share_init();
    curl_share_setopt(share_, CURLSHOPT_LOCKFUNC, &Lock);
    curl_share_setopt(share_, CURLSHOPT_UNLOCKFUNC, &Unlock);
    curl_share_setopt(share_, CURLSHOPT_USERDATA, this);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_DNS);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_CONNECT);
    curl_share_setopt(share_, CURLSHOPT_SHARE, CURL_LOCK_DATA_SSL_SESSION);
  }
  // curl names the kind of shared data being locked, and the kinds are spread over 8 mutexes by
  // modulo, so two kinds may share one mutex. The lock is exclusive even for shared access.
  static void Lock(CURL*, curl_lock_data data, curl_lock_access, void* self) {
    static_cast<Shared*>(self)->mu_[data % kLocks].lock();
  }
  static void Unlock(CURL*, curl_lock_data data, void* self) {
    static_cast<Shared*>(self)->mu_[data % kLocks].unlock();
  }
  static constexpr int kLocks = 8;
  std::mutex mu_[kLocks];
  CURLSH* share_ = nullptr;
};

class HttpReader : public Reader {
 public:
  // The easy handle runs inside a multi handle, so the transfer moves forward only when Step is
  // called, not all at once. Up to 10 redirects are followed, NOSIGNAL keeps curl from using
  // signals in threaded use, and ACCEPT_ENCODING "" asks for every encoding curl supports and
  // decodes it. With a stall timeout, a speed under 1 byte/s for that many seconds aborts the
  // transfer.
  HttpReader(const std::string& url, const HttpOptions& options) : url_(url) {
    easy_ = curl_easy_init();
    multi_ = curl_multi_init();
    curl_easy_setopt(easy_, CURLOPT_URL, url.c_str());
    curl_easy_setopt(easy_, CURLOPT_SHARE, Shared::Get().handle());
    curl_easy_setopt(easy_, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(easy_, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(easy_, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(easy_, CURLOPT_CONNECTTIMEOUT, kConnectTimeoutSeconds);
    curl_easy_setopt(easy_, CURLOPT_ACCEPT_ENCODING, "");
    curl_easy_setopt(easy_, CURLOPT_ERRORBUFFER, errbuf_);
    curl_easy_setopt(easy_, CURLOPT_WRITEFUNCTION, &OnBody);
    curl_easy_setopt(easy_, CURLOPT_WRITEDATA, this);
    curl_easy_setopt(easy_, CURLOPT_HEADERFUNCTION, &OnHeader);
    curl_easy_setopt(easy_, CURLOPT_HEADERDATA, this);
    if (options.stall_timeout.count() > 0) {
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_LIMIT, 1L);
      curl_easy_setopt(easy_, CURLOPT_LOW_SPEED_TIME, static_cast<long>(options.stall_timeout.count()));
    }
    curl_multi_add_handle(multi_, easy_);
  }

  // The easy handle is detached from the multi handle before either is cleaned up.
  ~HttpReader() override {
    curl_multi_remove_handle(multi_, easy_);
    curl_easy_cleanup(easy_);
    curl_multi_cleanup(multi_);
  }

  // Runs the transfer until the final response's headers are in.
  absl::Status Open() {
    // Poll runs only while neither state has been reached, so Open does not wait up to a second
    // after the headers have arrived.
    while (!headers_done_ && !done_) {
      if (absl::Status st = Step(); !st.ok()) return st;
      if (!headers_done_ && !done_) Poll();
    }
    if (!result_.ok()) return result_;
    long code = 0;
    curl_easy_getinfo(easy_, CURLINFO_RESPONSE_CODE, &code);
    // The code is that of the last response after redirects were followed. The kept status line
    // text is preferred, and otherwise the text is made from the code, as in "503 Service
    // Unavailable".
    if (code >= 300) {
      std::string status = status_text_.empty() ? absl::StrCat(code, " ", ReasonPhrase(code)) : status_text_;
      return absl::UnknownError(
          absl::StrCat("OpenURL ", textfmt::Quote(url_), " failed ", textfmt::Quote(status)));
    }
    return absl::OkStatus();
  }

  absl::StatusOr<size_t> Read(char* buf, size_t n) override {
    // The buffer is refilled only when every byte in it has been handed out. One Step can append
    // more than n bytes; the rest stays in buffer_ for later calls.
    while (pos_ == buffer_.size() && !done_) {
      buffer_.clear();
      pos_ = 0;
      if (absl::Status st = Step(); !st.ok()) return st;
      if (buffer_.empty() && !done_) Poll();
    }
    // A transfer error is reported only after all buffered bytes have been delivered; a clean end
    // returns 0.
    if (pos_ == buffer_.size()) {
      if (!result_.ok()) return result_;
      return 0;
    }
    const size_t take = std::min(n, buffer_.size() - pos_);
    std::memcpy(buf, buffer_.data() + pos_, take);
    pos_ += take;
    return take;
  }

 private:
  // Body data means the final response's headers are in, so headers_done_ is set here too.
  // Returning the full size tells curl all bytes were taken, and any other value would abort the
  // transfer.
  static size_t OnBody(char* data, size_t size, size_t nmemb, void* self) {
    auto* r = static_cast<HttpReader*>(self);
    r->headers_done_ = true;
    r->buffer_.append(data, size * nmemb);
    return size * nmemb;
  }

  // Remembers the status line of each response; a blank line ends a block of
  // headers, and the final response is the first one curl will not follow.
  static size_t OnHeader(char* data, size_t size, size_t nmemb, void* self) {
    auto* r = static_cast<HttpReader*>(self);
    absl::string_view line(data, size * nmemb);
    while (!line.empty() && (line.back() == '\n' || line.back() == '\r')) line.remove_suffix(1);
    // Each new status line resets the Location flag. "HTTP/1.1 404 Not Found" gives code 404 and
    // the text "404 Not Found"; "HTTP/2 200" gives 200 and "200 OK".
    if (line.substr(0, 5) == "HTTP/") {
      r->has_location_ = false;
      r->status_text_.clear();
      const size_t sp = line.find(' ');
      if (sp != absl::string_view::npos) {
        absl::string_view rest = absl::StripLeadingAsciiWhitespace(line.substr(sp + 1));
        const size_t sp2 = rest.find(' ');
        absl::string_view code_text = rest.substr(0, sp2);
        int code = 0;
        r->code_ = absl::SimpleAtoi(code_text, &code) ? code : 0;
        // HTTP/2 and bare status lines carry no reason phrase: use the standard one.
        absl::string_view reason = sp2 == absl::string_view::npos ? "" : rest.substr(sp2 + 1);
        r->status_text_ = reason.empty() ? absl::StrCat(code_text, " ", ReasonPhrase(code))
                                         : std::string(rest);
      }
    } else if (absl::StartsWithIgnoreCase(line, "location:")) {
      r->has_location_ = true;
    } else if (line.empty()) {
      // A blank line ends the final response's headers only for codes of 200 or more that curl
      // will not follow. Interim 1xx responses are skipped, a 302 with Location is followed, and a
      // 302 without Location is final.
      const bool redirect = r->code_ >= 300 && r->code_ < 400 && r->has_location_;
      if (r->code_ >= 200 && !redirect) r->headers_done_ = true;
    }
    return size * nmemb;
  }

  // Makes one non-blocking perform, then drains curl's messages. A finished transfer sets done_,
  // and a failure becomes "Get <quoted url>: <reason>", preferring curl's error buffer text over
  // the generic code text.
  absl::Status Step() {
    int running = 0;
    const CURLMcode mc = curl_multi_perform(multi_, &running);
    if (mc != CURLM_OK) return absl::UnknownError(curl_multi_strerror(mc));
    int left = 0;
    while (CURLMsg* msg = curl_multi_info_read(multi_, &left)) {
      if (msg->msg != CURLMSG_DONE) continue;
      done_ = true;
      const CURLcode rc = msg->data.result;
      if (rc != CURLE_OK) {
        result_ = absl::UnknownError(absl::StrCat("Get ", textfmt::Quote(url_), ": ",
                                                  errbuf_[0] ? errbuf_ : curl_easy_strerror(rc)));
      }
    }
    return absl::OkStatus();
  }

  // Waits for socket activity; the timeout lets curl check its own timers.
  void Poll() { curl_multi_poll(multi_, nullptr, 0, 1000, nullptr); }

  std::string url_;
  CURL* easy_ = nullptr;
  CURLM* multi_ = nullptr;
  char errbuf_[CURL_ERROR_SIZE] = {};
  std::string buffer_;
  // pos_ is the offset in buffer_ of the next byte Read hands out.
  size_t pos_ = 0;
  // headers_done_ is set once the final response's headers are in, or once body bytes arrive.
  bool headers_done_ = false;
  bool done_ = false;
  bool has_location_ = false;
  int code_ = 0;
  std::string status_text_;
  absl::Status result_;
};

}  // namespace

absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url, const std::vector<std::string>& more) {
  // textfmt::Fatal is called when any extra argument is passed.
  if (!more.empty()) textfmt::Fatal("Doesn't support multiple arguments");
  return OpenURL(url, HttpOptions{});
}

absl::StatusOr<std::unique_ptr<Reader>> OpenURL(const std::string& url, const HttpOptions& options) {
  auto reader = std::make_unique<HttpReader>(url, options);
  // On failure the reader is destroyed here, which also frees its curl handles.
  if (absl::Status st = reader->Open(); !st.ok()) return st;
  return std::unique_ptr<Reader>(std::move(reader));
}

// Reads the body in 16 KiB chunks until Read returns 0. The first read error is returned, and the
// text gathered so far is dropped.
absl::StatusOr<std::string> RunUrl(const std::string& url, const std::vector<std::string>& more) {
  absl::StatusOr<std::unique_ptr<Reader>> body = OpenURL(url, more);
  if (!body.ok()) return body.status();
  std::string text;
  char buf[16384];
  for (;;) {
    absl::StatusOr<size_t> n = (*body)->Read(buf, sizeof buf);
    if (!n.ok()) return n.status();
    if (*n == 0) break;
    text.append(buf, *n);
  }
  return text;
}

}  // namespace qorvutils
