/*
 * Turns the outcome of one file into the JSON lines a query run writes for it. The reporter first
 * adds a status line if the answer was not ok; then, given a tree, it builds a view, evaluates the
 * query over it and adds one line for a value or a count, or one line per match. A view or
 * evaluation that fails becomes a line with status "failed". The lines start from the same path
 * and language pair, and the ordered JSON type keeps members in the order they are added.
 */
#include "cli/quorle/query_report.h"

#include <cmath>
#include <nlohmann/json.hpp>

namespace quorle::cli {
namespace {

using Json = nlohmann::ordered_json;

Json Head(const FileEntry& file, const std::string& language) {
  Json line;
  line["path"] = file.path;
  line["language"] = language;
  return line;
}

Json PositionJson(const uast::Position& p) {
  return Json{{"offset", p.offset()}, {"line", p.line()}, {"col", p.col()}};
}

// A whole number prints as one ("2", not "2.0"); NaN and the infinities, which JSON lacks, as null.
Json NumberJson(double number) {
  // 9e15 is below 2^53 (about 9.007e15), so the cast to int64_t is exact; 2.5 and 1e16 stay
  // doubles.
  if (std::isfinite(number) && number == std::trunc(number) && std::fabs(number) < 9e15) {
    return static_cast<int64_t>(number);
  }
  return number;
}

void Append(std::string& text, const Json& line) {
  // Invalid UTF-8 is replaced here; the library's default is to throw.
  text += line.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
  text += '\n';
}

}  // namespace

Reporter QueryReporter(const query::Query& query, bool count) {
  return [&query, count](const FileEntry& file, const std::string& language, Outcome& outcome) {
    Report report;
    // There is no return in this branch, since an answer with errors may still carry a tree.
    if (outcome.status != "ok") {
      Json line = Head(file, language);
      line["status"] = outcome.status;
      line["errors"] = outcome.errors;
      Append(report.text, line);
    }
    if (!outcome.uast) return report;

    auto view = query::View::Build(*outcome.uast);
    // A view failure is rewrapped as a query result, so both failures share the branch below.
    auto value =
        view ? query.Evaluate(*view) : errors::Result<query::Value>(errors::Fail(view.error()));
    if (!value) {
      Json line = Head(file, language);
      line["status"] = "failed";
      // The braces make an array of one string.
      line["errors"] = {value.error().Text()};
      Append(report.text, line);
      return report;
    }
    Json line = Head(file, language);
    switch (value->kind) {
      case query::ValueKind::kNumber:
        line["value"] = NumberJson(value->number);
        Append(report.text, line);
        return report;
      case query::ValueKind::kString:
        line["value"] = value->string;
        Append(report.text, line);
        return report;
      case query::ValueKind::kBoolean:
        line["value"] = value->boolean;
        Append(report.text, line);
        return report;
      case query::ValueKind::kNodes:
        break;
    }
    // Set before the count branch, so the summary gets the same total in both modes.
    report.matches = value->nodes.size();
    if (count) {
      line["count"] = value->nodes.size();
      Append(report.text, line);
      return report;
    }
    for (const query::Match& match : value->nodes) {
      const uast::Node& node = *match.node;
      Json m = Head(file, language);
      m["type"] = node.internal_type();
      m["token"] = node.token();
      if (node.has_start_position()) m["start"] = PositionJson(node.start_position());
      if (node.has_end_position()) m["end"] = PositionJson(node.end_position());
      Json roles = Json::array();
      for (int role : node.roles()) roles.push_back(uast::RoleString(role));
      m["roles"] = std::move(roles);
      if (!match.attribute.empty()) {
        m["attribute"] = match.attribute;
        m["value"] = match.value;
      }
      Append(report.text, m);
    }
    return report;
  };
}

}  // namespace quorle::cli
