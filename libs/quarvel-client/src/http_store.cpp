// The HTTP tree fetcher: one libcurl easy handle for every request, so consecutive
// requests to one server reuse one kept-alive connection.

#include <curl/curl.h>

#include <algorithm>
#include <mutex>

#include <fmt/format.h>

#include "quarvel/client/store.hpp"
#include "quarvel/common/text.hpp"

namespace quarvel::client {
namespace {

// Characters a URL path may carry as they are; everything else is percent-encoded, so a
// namespace slug with a space or a '#' still names the file it should.
bool url_safe(unsigned char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
         c == '.' || c == '_' || c == '~' || c == '/';
}

std::string encode_path(std::string_view rel) {
  std::string out;
  out.reserve(rel.size());
  for (char ch : rel) {
    const auto c = static_cast<unsigned char>(ch);
    if (url_safe(c)) {
      out.push_back(ch);
    } else {
      out += fmt::format("%{:02X}", c);
    }
  }
  return out;
}

struct CurlFree {
  void operator()(CURL* handle) const { curl_easy_cleanup(handle); }
};

class HttpFetcher final : public Store {
 public:
  HttpFetcher(std::string base, CURL* handle, HttpOptions options)
      : base_(std::move(base)), handle_(handle), options_(options) {
    if (!base_.ends_with('/')) base_.push_back('/');
  }

  std::string location(std::string_view rel) const override { return base_ + encode_path(rel); }

  std::expected<std::vector<std::uint8_t>, ClientError> fetch(std::string_view rel,
                                                              std::uint64_t max_size) override {
    std::vector<std::uint8_t> out;
    Transfer t;
    t.limit = max_size;
    t.reserve = &out;
    t.sink = [&](std::span<const std::uint8_t> chunk) {
      out.insert(out.end(), chunk.begin(), chunk.end());
    };
    auto length = get(rel, t);
    if (!length) return std::unexpected(length.error());
    return out;
  }

  std::expected<std::uint64_t, ClientError> stream(std::string_view rel,
                                                   const ChunkSink& sink) override {
    Transfer t;
    t.sink = sink;
    return get(rel, t);
  }

 private:
  struct Transfer {
    ChunkSink sink;
    std::uint64_t limit = ~std::uint64_t{0};
    std::uint64_t received = 0;
    bool too_large = false;
    long status = 0;  // known once the first body byte arrives
    CURL* handle = nullptr;
    std::vector<std::uint8_t>* reserve = nullptr;  // fetch's buffer
  };

  // Body bytes go to the sink only when the status says they are the resource: an error
  // page never reaches a caller.
  static std::size_t on_body(char* data, std::size_t size, std::size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t n = size * count;
    if (t->status == 0) {
      curl_easy_getinfo(t->handle, CURLINFO_RESPONSE_CODE, &t->status);
      // The announced length sizes the buffer once, within the caller's limit.
      curl_off_t announced = -1;
      if (t->reserve && curl_easy_getinfo(t->handle, CURLINFO_CONTENT_LENGTH_DOWNLOAD_T,
                                          &announced) == CURLE_OK && announced > 0) {
        t->reserve->reserve(static_cast<std::size_t>(
            std::min<std::uint64_t>(static_cast<std::uint64_t>(announced), t->limit)));
      }
    }
    if (t->status < 200 || t->status > 299) return n;  // discarded; reported after the transfer
    if (n > t->limit - t->received) {
      t->too_large = true;
      return CURL_WRITEFUNC_ERROR;
    }
    t->received += n;
    t->sink(std::span(reinterpret_cast<const std::uint8_t*>(data), n));
    return n;
  }

  ClientError error(ClientError::Kind kind, const std::string& url, std::string_view what) const {
    return ClientError{kind, fmt::format("{}: {}", common::quoted_form(url), what)};
  }

  std::expected<std::uint64_t, ClientError> get(std::string_view rel, Transfer& t) {
    const std::string url = location(rel);
    if (auto reason = unsafe_relative_path(rel)) {
      return std::unexpected(error(ClientError::Kind::Failed, url, *reason));
    }
    CURL* h = handle_.get();
    t.handle = h;
    char errbuf[CURL_ERROR_SIZE] = {};
    curl_easy_setopt(h, CURLOPT_URL, url.c_str());
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, &HttpFetcher::on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, errbuf);
    const CURLcode rc = curl_easy_perform(h);
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, nullptr);
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    if (t.too_large) {
      return std::unexpected(error(ClientError::Kind::TooLarge, url,
                                   fmt::format("more than the {} bytes allowed", t.limit)));
    }
    if (rc != CURLE_OK) {
      const std::string what = errbuf[0] != '\0' ? std::string(errbuf) : curl_easy_strerror(rc);
      return std::unexpected(error(ClientError::Kind::Failed, url, what));
    }
    if (status < 200 || status > 299) {
      return std::unexpected(error(status == 404 || status == 410 ? ClientError::Kind::NotFound
                                                                  : ClientError::Kind::Failed,
                                   url, fmt::format("HTTP status {}", status)));
    }
    return t.received;
  }

  std::string base_;
  std::unique_ptr<CURL, CurlFree> handle_;
  HttpOptions options_;
};

}  // namespace

std::expected<std::unique_ptr<Store>, ClientError> make_http_store(std::string base_url,
                                                                           HttpOptions options) {
  static std::once_flag global_init;
  static CURLcode global_rc = CURLE_OK;
  std::call_once(global_init, [] { global_rc = curl_global_init(CURL_GLOBAL_DEFAULT); });
  auto fail = [&](std::string_view what) {
    return std::unexpected(
        ClientError{ClientError::Kind::Failed, fmt::format("{}: {}", common::quoted_form(base_url), what)});
  };
  if (global_rc != CURLE_OK) return fail(curl_easy_strerror(global_rc));
  CURL* h = curl_easy_init();
  if (h == nullptr) return fail("cannot create an HTTP client handle");
  curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h, CURLOPT_CONNECTTIMEOUT_MS, options.connect_timeout_ms);
  // A stalled transfer ends; a large one that keeps moving does not.
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_LIMIT, 1L);
  curl_easy_setopt(h, CURLOPT_LOW_SPEED_TIME, options.stall_timeout_s);
  curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
  curl_easy_setopt(h, CURLOPT_TCP_KEEPALIVE, 1L);
  curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
  // The bytes are checked against their digests, so they must arrive as stored.
  curl_easy_setopt(h, CURLOPT_ACCEPT_ENCODING, nullptr);
  return std::make_unique<HttpFetcher>(std::move(base_url), h, options);
}

}  // namespace quarvel::client
