// The tree-sitter driver's parse-protocol service: one grammar, one role table.
//
// `NativeParse` answers the tree as JSON text (native_tree.h), `Parse` as a UAST
// (uast_builder.h). Both decode the content (source.h) first: bad Base64 or text that is not
// UTF-8 is answered with status ERROR and one message, without a tree. A text with syntax errors
// is answered with status ERROR, one message per ERROR or missing node with its position, and the
// tree as far as error recovery made it. Trees too large or too deep to answer with are answered
// with status FATAL. `Version` answers the driver's version and build time.
//
// A TreeSitterDriver is safe for concurrent calls: every call parses with a parser of its own.
#pragma once

#include <memory>
#include <string>

#include "drivers/server/driver_server.h"
#include "drivers/treesitter/grammar.h"
#include "drivers/treesitter/role_table.h"
#include "sdk/protocol/protocol.h"
#include "sdk/server/logger.h"

namespace quorle::drivers::treesitter {

namespace pb = ::quorle::sdk::v1::protocol;

class TreeSitterDriver final : public ArenaParser {
 public:
  // `version` and `build` (RFC 3339, or "undefined") are what Version answers.
  TreeSitterDriver(const Grammar& grammar, const RoleTable& roles, std::string version,
                   std::string build, std::shared_ptr<server::Logger> log);

  pb::ParseResponse Parse(const pb::ParseRequest& request) override;
  // Parse into `response` (fresh; on an arena for speed).
  void ParseInto(const pb::ParseRequest& request, pb::ParseResponse* response) override;
  pb::NativeParseResponse NativeParse(const pb::NativeParseRequest& request) override;
  pb::VersionResponse Version(const pb::VersionRequest& request) override;

 private:
  const Grammar& grammar_;
  const RoleTable& roles_;
  const std::string version_;
  const std::string build_;
  std::shared_ptr<server::Logger> log_;
};

}  // namespace quorle::drivers::treesitter
