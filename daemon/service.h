// Service: the daemon's parse service.
//
// Every Parse and NativeParse request picks its language (the one sent, or one detected from the
// file name and content and normalised into a pool key), gets that language's pool from the
// daemon (installing the driver on first use), runs the request on an idle driver instance and
// returns the driver's answer with the daemon's own measure of the elapsed time. Every failure is
// answered as status FATAL with one error text; the call itself never fails. Each request leaves
// one log line with the fields "language" and "elapsed".
//
// Stateless apart from its daemon; safe for concurrent calls.
#pragma once

#include <string>

#include "daemon/daemon.h"
#include "sdk/protocol/protocol.h"

namespace quorle::daemon {

class Service final : public ::quorle::protocol::Service {
 public:
  explicit Service(Daemon& daemon) : daemon_(daemon) {}

  ::quorle::protocol::ParseResponse Parse(const ::quorle::protocol::ParseRequest& req) override;
  ::quorle::protocol::NativeParseResponse NativeParse(
      const ::quorle::protocol::NativeParseRequest& req) override;
  ::quorle::protocol::VersionResponse Version(
      const ::quorle::protocol::VersionRequest& req) override;

  // The language to use and its pool: `language` as sent, or the detected and normalised one.
  // Fails with ErrUnexpected around the daemon's failure.
  errors::Result<std::pair<std::string, std::shared_ptr<DriverPool>>> selectPool(
      const std::string& language, const std::string& content, const std::string& filename);

 private:
  Daemon& daemon_;
};

// The detected language of a file, normalised into a pool key; empty when none is found.
std::string GetLanguage(const std::string& filename, const std::string& content);

// The per-request log line, at a level that follows the status: OK debug, ERROR warning,
// FATAL error; nothing for any other status.
void logResponse(::quorle::sdk::v1::protocol::Status status, const std::string& language,
                 size_t size, std::chrono::nanoseconds elapsed);

}  // namespace quorle::daemon
