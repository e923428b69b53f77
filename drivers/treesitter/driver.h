// The tree-sitter driver's parse-protocol service: one grammar, one role table.
//
// `NativeParse` answers the tree as JSON text (native_tree.h), `Parse` as a UAST
// (uast_builder.h). Both decode the content (source.h) first: bad Base64 or text that is not
// UTF-8 is answered with status ERROR and one message, without a tree. The status follows the
// tree: whenever tree-sitter reports an error in it, the answer is ERROR, with one message per
// ERROR or MISSING node and its position, and the tree as far as error recovery made it; never OK.
// A parse that runs longer than the parse time-out is stopped and answered with status ERROR and
// one message, without a tree. Trees too large or too deep to answer with are answered with
// status FATAL. `Version` answers the driver's version and build time.
//
// A TreeSitterDriver is safe for concurrent calls: every call parses with a parser of its own.
#pragma once

#include <chrono>
#include <memory>
#include <string>

#include "drivers/server/driver_server.h"
#include "drivers/treesitter/grammar.h"
#include "drivers/treesitter/role_table.h"
#include "sdk/protocol/protocol.h"
#include "sdk/server/logger.h"

namespace quorle::drivers::treesitter {

namespace pb = ::quorle::sdk::v1::protocol;

// How long one parse may run: half of quorled's default --driver-timeout (60s), so that with the
// daemon's defaults a parse that runs too long ends as the driver's own ERROR, leaving the other
// half for building and sending the answer (building takes about as long as the parse at most),
// and the instance stays in its pool.
inline constexpr std::chrono::seconds kDefaultParseTimeout{30};

class TreeSitterDriver final : public WireParser {
 public:
  // `version` and `build` (RFC 3339, or "undefined") are what Version answers. `roles` must
  // outlive the driver. A parse stops after `parse_timeout` (zero: no limit).
  TreeSitterDriver(const Grammar& grammar, const RoleTable& roles, std::string version,
                   std::string build, std::shared_ptr<server::Logger> log,
                   std::chrono::nanoseconds parse_timeout = kDefaultParseTimeout);

  // The answer to Parse as the driver sends it: the UAST is written straight in its wire form,
  // no message objects built (uast_builder.h).
  WireParse ParseWire(const pb::ParseRequest& request) override;
  // ParseWire's answer decoded.
  pb::ParseResponse Parse(const pb::ParseRequest& request) override;
  pb::NativeParseResponse NativeParse(const pb::NativeParseRequest& request) override;
  pb::VersionResponse Version(const pb::VersionRequest& request) override;

 private:
  const Grammar& grammar_;
  const GrammarRoles roles_;
  const std::chrono::nanoseconds parse_timeout_;
  const std::string version_;
  const std::string build_;
  std::shared_ptr<server::Logger> log_;
};

}  // namespace quorle::drivers::treesitter
