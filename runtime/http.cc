/*
 * Runs one HTTP request on libcurl's multi interface and lets the caller pull the body at its own
 * pace. Start configures the transfer and pumps it until body bytes are waiting or it ends, so
 * status and headers are ready once it succeeds. Read pumps again only when the buffer is empty,
 * then copies out what has arrived; ReadAll repeats this up to a limit. The callbacks fill the
 * shared Impl from inside curl_multi_perform, on the calling thread and without locks, so one
 * response must not be used by two threads at once.
 */
#include "runtime/http.h"

#include <curl/curl.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <strings.h>

#include <algorithm>
#include <cstring>
#include <mutex>

namespace quorle::runtime {

namespace {

// Runs once per process, before the first handle is made; call_once makes simultaneous first
// requests wait for it.
void GlobalInit() {
  static std::once_flag once;
  std::call_once(once, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
}

// Adds every certificate of the request's extra PEM files to the TLS context's trust store.
CURLcode AddCaFiles(CURL*, void* ssl_ctx, void* user) {
  auto* files = static_cast<const std::vector<std::string>*>(user);
  X509_STORE* store = SSL_CTX_get_cert_store(static_cast<SSL_CTX*>(ssl_ctx));
  for (const auto& file : *files) {
    BIO* bio = BIO_new_file(file.c_str(), "r");
    // A file that cannot be opened is skipped; the handshake then fails only if the server's
    // certificate needed it.
    if (bio == nullptr) continue;
    while (X509* cert = PEM_read_bio_X509(bio, nullptr, nullptr, nullptr)) {
      X509_STORE_add_cert(store, cert);  // A duplicate is refused harmlessly.
      X509_free(cert);
    }
    // The loop ends when PEM reading fails at the end of the file. That leaves an entry in
    // OpenSSL's error queue, which a later TLS call on this thread could take for its own failure.
    ERR_clear_error();
    BIO_free(bio);
  }
  return CURLE_OK;
}

}  // namespace

// libcurl keeps raw pointers into this object (the error buffer, the CA list, the callback
// argument), so it lives on the heap and stays at one address while its owner moves.
struct HttpResponse::Impl {
  CURLM* multi = nullptr;
  CURL* easy = nullptr;
  curl_slist* headers = nullptr;
  HttpRequest request;
  char error[CURL_ERROR_SIZE] = {};

  // Headers of the response being received; cleared at each new status line (redirects).
  std::vector<std::pair<std::string, std::string>> response_headers;
  // Body bytes received and not yet read, from `offset` on.
  std::string body;
  size_t offset = 0;
  bool done = false;
  CURLcode result = CURLE_OK;
  std::chrono::steady_clock::time_point last_byte;

  ~Impl() {
    if (easy != nullptr) {
      // The easy handle has to leave the multi handle before either is freed, and the header list
      // must outlive the easy handle that uses it.
      curl_multi_remove_handle(multi, easy);
      curl_easy_cleanup(easy);
    }
    if (multi != nullptr) curl_multi_cleanup(multi);
    curl_slist_free_all(headers);
  }

  static size_t OnBody(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    // The buffer is reused only once it has been read completely, so unread bytes are never
    // dropped. With 10 bytes held and offset 10 it restarts at 0; with offset 4 the new data goes
    // behind the remaining 6.
    if (self->offset > 0 && self->offset == self->body.size()) {
      self->body.clear();
      self->offset = 0;
    }
    self->body.append(data, size * n);
    self->last_byte = std::chrono::steady_clock::now();
    // Any other count would make libcurl abort the transfer.
    return size * n;
  }

  static size_t OnHeader(char* data, size_t size, size_t n, void* user) {
    auto* self = static_cast<Impl*>(user);
    std::string_view line(data, size * n);
    self->last_byte = std::chrono::steady_clock::now();
    if (line.starts_with("HTTP/")) {
      self->response_headers.clear();
      return size * n;
    }
    auto colon = line.find(':');
    // The blank line that ends the headers has no colon and is passed over here.
    if (colon == std::string_view::npos) return size * n;
    auto trim = [](std::string_view s) {
      while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
      while (!s.empty() &&
             (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
      }
      return s;
    };
    self->response_headers.emplace_back(std::string(trim(line.substr(0, colon))),
                                        std::string(trim(line.substr(colon + 1))));
    return size * n;
  }
};

HttpResponse::HttpResponse(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
HttpResponse::~HttpResponse() = default;

errors::Result<std::unique_ptr<HttpResponse>> HttpResponse::Start(const HttpRequest& request) {
  GlobalInit();
  auto impl = std::make_unique<Impl>();
  // A copy, because libcurl reads the CA list during the handshake and Pump needs the method, URL
  // and timeout long after the caller's request may be gone.
  impl->request = request;
  Impl* p = impl.get();
  p->multi = curl_multi_init();
  p->easy = curl_easy_init();
  if (p->multi == nullptr || p->easy == nullptr) {
    return errors::Fail(ErrHttpRequest.Wrap(errors::Error::Plain("cannot initialise libcurl"),
                                            request.method, request.url));
  }
  CURL* e = p->easy;
  curl_easy_setopt(e, CURLOPT_URL, p->request.url.c_str());
  curl_easy_setopt(e, CURLOPT_CUSTOMREQUEST, p->request.method.c_str());
  // CUSTOMREQUEST changes only the word sent; without NOBODY libcurl would wait for a body that a
  // HEAD response never carries.
  if (p->request.method == "HEAD") curl_easy_setopt(e, CURLOPT_NOBODY, 1L);
  curl_easy_setopt(e, CURLOPT_ERRORBUFFER, p->error);
  curl_easy_setopt(e, CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(e, CURLOPT_WRITEFUNCTION, &Impl::OnBody);
  curl_easy_setopt(e, CURLOPT_WRITEDATA, p);
  curl_easy_setopt(e, CURLOPT_HEADERFUNCTION, &Impl::OnHeader);
  curl_easy_setopt(e, CURLOPT_HEADERDATA, p);
  curl_easy_setopt(e, CURLOPT_CONNECTTIMEOUT_MS,
                   static_cast<long>(p->request.connect_timeout.count()));
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYPEER, 1L);
  curl_easy_setopt(e, CURLOPT_SSL_VERIFYHOST, 2L);
  if (!p->request.unix_socket.empty()) {
    curl_easy_setopt(e, CURLOPT_UNIX_SOCKET_PATH, p->request.unix_socket.c_str());
    // Plain HTTP is allowed only over a local socket; everything else has to be HTTPS, and so does
    // every redirect target.
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "http");
  } else {
    curl_easy_setopt(e, CURLOPT_PROTOCOLS_STR, "https");
  }
  if (p->request.follow_redirects) {
    curl_easy_setopt(e, CURLOPT_FOLLOWLOCATION, 1L);
    curl_easy_setopt(e, CURLOPT_MAXREDIRS, 10L);
    curl_easy_setopt(e, CURLOPT_REDIR_PROTOCOLS_STR, "https");
  }
  if (!p->request.ca_files.empty()) {
    curl_easy_setopt(e, CURLOPT_SSL_CTX_FUNCTION, &AddCaFiles);
    curl_easy_setopt(e, CURLOPT_SSL_CTX_DATA, &p->request.ca_files);
  }
  for (const auto& h : p->request.headers) p->headers = curl_slist_append(p->headers, h.c_str());
  if (p->headers != nullptr) curl_easy_setopt(e, CURLOPT_HTTPHEADER, p->headers);
  curl_multi_add_handle(p->multi, e);
  p->last_byte = std::chrono::steady_clock::now();

  std::unique_ptr<HttpResponse> response(new HttpResponse(std::move(impl)));
  // On failure the response is destroyed here, which frees the handles and the header list.
  if (auto err = response->Pump()) return errors::Fail(err);
  curl_easy_getinfo(e, CURLINFO_RESPONSE_CODE, &response->status_);
  return response;
}

// Moves the transfer on until body bytes are waiting (or, with `until_headers`, until the final
// response's body starts) or the transfer ends. The stall clock restarts at every byte received.
errors::Error HttpResponse::Pump() {
  Impl* p = impl_.get();
  while (!p->done && p->offset == p->body.size()) {
    int running = 0;
    CURLMcode mc = curl_multi_perform(p->multi, &running);
    if (mc != CURLM_OK) {
      return ErrHttpRequest.Wrap(errors::Error::Plain(curl_multi_strerror(mc)), p->request.method,
                                 p->request.url);
    }
    int queued = 0;
    while (CURLMsg* msg = curl_multi_info_read(p->multi, &queued)) {
      if (msg->msg == CURLMSG_DONE) {
        p->done = true;
        p->result = msg->data.result;
      }
    }
    // Tested before the stall clock, so a caller that paused longer than the timeout still gets
    // bytes that were already waiting.
    if (p->done || p->offset < p->body.size()) break;
    auto now = std::chrono::steady_clock::now();
    auto waited = now - p->last_byte;
    if (waited >= p->request.stall_timeout) {
      return ErrHttpRequest.Wrap(
          ErrHttpStalled.New(format::FormatDuration(p->request.stall_timeout)), p->request.method,
          p->request.url);
    }
    auto left =
        std::chrono::duration_cast<std::chrono::milliseconds>(p->request.stall_timeout - waited);
    // Under a millisecond left truncates to 0 and is raised to 1, which avoids a busy loop; the
    // upper bound rechecks the clock at least every second.
    int wait_ms = static_cast<int>(std::clamp<long>(left.count(), 1, 1000));
    curl_multi_poll(p->multi, nullptr, 0, wait_ms, nullptr);
  }
  // A failed transfer is reported once the bytes that arrived before the failure are read.
  if (p->done && p->result != CURLE_OK && p->offset == p->body.size()) {
    // The error buffer holds the more specific message but may be empty, in which case the general
    // text for the code is used.
    std::string text = p->error[0] != '\0' ? p->error : curl_easy_strerror(p->result);
    return ErrHttpRequest.Wrap(errors::Error::Plain(text), p->request.method, p->request.url);
  }
  return {};
}

std::string HttpResponse::Header(std::string_view name) const {
  // Searched from the end, so the last of several equal names wins; a missing header and an empty
  // one both give "".
  for (auto it = impl_->response_headers.rbegin(); it != impl_->response_headers.rend(); ++it) {
    if (it->first.size() == name.size() &&
        strncasecmp(it->first.data(), name.data(), name.size()) == 0) {
      return it->second;
    }
  }
  return "";
}

errors::Result<size_t> HttpResponse::Read(char* buf, size_t n) {
  // Returns before pumping, so a 0 for an empty buffer does not mean the end of the body.
  if (n == 0) return 0;
  if (auto err = Pump()) return errors::Fail(err);
  Impl* p = impl_.get();
  size_t avail = p->body.size() - p->offset;
  size_t take = std::min(avail, n);
  std::memcpy(buf, p->body.data() + p->offset, take);
  p->offset += take;
  // For a nonzero n, 0 means the body ended cleanly, since Pump reports a failed transfer as an
  // error. A short count only means that no more was buffered.
  return take;
}

errors::Result<std::string> HttpResponse::ReadAll(size_t limit) {
  std::string out;
  char buf[16384];
  for (;;) {
    auto n = Read(buf, sizeof buf);
    if (!n) return errors::Fail(n.error());
    if (*n == 0) return out;
    // A body of exactly `limit` bytes passes: with a limit of 10, the tenth byte is accepted and
    // an eleventh fails the call, discarding what was collected.
    if (out.size() + *n > limit) {
      return errors::Fail(ErrHttpRequest.Wrap(ErrHttpTooLarge.New(limit), impl_->request.method,
                                              impl_->request.url));
    }
    out.append(buf, *n);
  }
}

}  // namespace quorle::runtime
