// `quorle web`: the playground, one page served over HTTP that shows the trees of any source
// through quorled, and the JSON API behind it (docs/web.md).
//
// The page, its script and its style are files of the repository (cli/quorle/web/) built into
// the program; nothing is fetched from elsewhere. Every API call is a POST of a JSON object
// whose body is at most `max_request` bytes (larger ones are answered 413 with a JSON error);
// source content reaches the page only inside JSON, which the script shows as text.
#pragma once

#include <cstddef>
#include <string>

#include "cli/quorle/client.h"

namespace quorle::cli {

struct WebOptions {
  // host:port to listen on.
  std::string listen = "127.0.0.1:8080";
  // The parse service of quorled.
  std::string address = kDefaultAddress;
  // Largest request body in bytes: quorled's default message limit.
  size_t max_request = 4 << 20;
};

// Serves until SIGINT or SIGTERM; returns the exit status (1 when the address cannot be bound).
int RunWeb(const WebOptions& options);

}  // namespace quorle::cli
