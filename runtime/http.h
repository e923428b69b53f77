// A pull-style HTTP client for the image transports.
//
// `HttpResponse` runs one request on libcurl and hands its body out as a stream: the caller reads
// at its own pace, and only then does the transfer move on, so a layer is downloaded, checked and
// unpacked at the same time without a copy on disk. Every request is bounded in time: the
// connection (TLS handshake included) must be up within the connect time-out, and a transfer
// that receives no byte for the stall time-out ends with an error naming the wait.
//
// TLS is always verified, against the system's CAs plus any extra PEM files given. Credentials
// travel only in headers, never in URLs, and are never logged.
//
// An `HttpResponse` belongs to one thread at a time; distinct responses are independent.
#pragma once

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "errors/error.h"

namespace quorle::runtime {

// A transport failure: "GET <url>: <cause>".
inline const errors::Kind ErrHttpRequest = errors::NewKind("%s %s");
// No byte arrived for the stall time-out.
inline const errors::Kind ErrHttpStalled = errors::NewKind("no data received for %s");
// A body longer than the caller accepts in memory.
inline const errors::Kind ErrHttpTooLarge = errors::NewKind("response larger than %d bytes");

struct HttpRequest {
  std::string method = "GET";
  std::string url;
  // Extra header lines, such as "Accept: ..." or "Authorization: ...".
  std::vector<std::string> headers;
  // When set, the request goes over this Unix socket (the URL's host is then only a label).
  std::string unix_socket;
  // Extra PEM files of trusted CAs, added to the system's store.
  std::vector<std::string> ca_files;
  // Whether redirects are followed (to https only).
  bool follow_redirects = false;
  std::chrono::milliseconds connect_timeout{30000};
  std::chrono::milliseconds stall_timeout{60000};
};

class HttpResponse {
 public:
  HttpResponse(const HttpResponse&) = delete;
  HttpResponse& operator=(const HttpResponse&) = delete;
  ~HttpResponse();

  // Sends the request and waits for the response's status line and headers (of the last
  // response, after redirects). Fails on connection, TLS and time-out errors; an HTTP error
  // status is not a failure here.
  static errors::Result<std::unique_ptr<HttpResponse>> Start(const HttpRequest& request);

  long Status() const { return status_; }
  // The value of the header `name` (case-insensitive), or "" when absent.
  std::string Header(std::string_view name) const;

  // Reads up to `n` bytes of the body; 0 at its end.
  errors::Result<size_t> Read(char* buf, size_t n);
  // Reads the rest of the body, failing when it is longer than `limit` bytes.
  errors::Result<std::string> ReadAll(size_t limit);

 private:
  struct Impl;
  explicit HttpResponse(std::unique_ptr<Impl> impl);
  errors::Error Pump();

  std::unique_ptr<Impl> impl_;
  long status_ = 0;
};

}  // namespace quorle::runtime
