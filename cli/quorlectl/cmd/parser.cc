/*
 * Turns a list of arguments into a chosen command and its plain words, or into the first error met
 * from the left. Commands are registered first and kept sorted by name; a parse then walks the
 * arguments once and writes option values through the pointers the commands carry, not into the
 * result. The command in force is kept in `active_`, which decides the options that are known and,
 * once the parse has ended, the option section that the help text shows. Help requests also take
 * the error path.
 */
#include "cli/quorlectl/cmd/parser.h"

#include <algorithm>
#include <numeric>

#include "base/format/format.h"
#include "cli/quorlectl/cmd/text.h"

namespace quorle::quorlectl::cmd {
namespace {

constexpr char kHelpDescription[] = "Show this help message";

std::unexpected<ParseError> Fail(ParseError::Type type, std::string message) {
  return std::unexpected(ParseError{type, std::move(message)});
}

// Appends "<left><padding><right>\n", the right parts of a block aligned at `column`.
void AppendAligned(std::string& out, const std::string& left, const std::string& right,
                   size_t column) {
  out += left;
  // `column` must be at least the display width of `left`: the subtraction is unsigned and would
  // wrap to a huge count.
  out.append(column - DisplayWidth(left), ' ');
  out += right;
  out += '\n';
}

}  // namespace

size_t EditDistance(const std::string& a, const std::string& b) {
  // `row[j]` is the distance from the first i characters of `a` to the first j of `b`. One row is
  // enough because `diagonal` saves the previous row's value that the last step overwrote. The
  // starting row 0, 1, 2... is the cost of pure insertion, so an empty `a` returns the length of
  // `b`.
  const std::u32string x = Runes(a), y = Runes(b);
  std::vector<size_t> row(y.size() + 1);
  std::iota(row.begin(), row.end(), 0);
  for (size_t i = 1; i <= x.size(); ++i) {
    size_t diagonal = row[0];
    row[0] = i;
    for (size_t j = 1; j <= y.size(); ++j) {
      const size_t above = row[j];
      row[j] = std::min({row[j] + 1, row[j - 1] + 1, diagonal + (x[i - 1] == y[j - 1] ? 0 : 1)});
      diagonal = above;
    }
  }
  return row[y.size()];
}

void Parser::AddCommand(Command command) {
  // A repeated name goes after the earlier one, which `FindCommand` then returns. The position is
  // found before the move, while `command.name` is intact.
  const auto at =
      std::upper_bound(commands_.begin(), commands_.end(), command.name,
                       [](const std::string& name, const Command& c) { return name < c.name; });
  commands_.insert(at, std::move(command));
  // Inserting may shift or reallocate the elements, so the old pointer is dropped. A
  // `Parsed::command` from an earlier parse goes stale in the same way.
  active_ = nullptr;
}

Command* Parser::FindCommand(const std::string& name) {
  for (Command& c : commands_) {
    if (c.name == name) return &c;
  }
  return nullptr;
}

std::string Parser::CommandChoice() const {
  if (commands_.size() == 1) return "Please specify the " + commands_[0].name + " command";
  std::string s = "Please specify one command of: ";
  for (size_t i = 0; i < commands_.size(); ++i) {
    if (i > 0) s += i + 1 == commands_.size() ? " or " : ", ";
    s += commands_[i].name;
  }
  return s;
}

ParseError Parser::UnknownCommand(const std::string& name) const {
  // The closest command name is suggested when it is near enough: fewer edits than half its
  // length. On a tie the first name in name order wins.
  const Command* closest = nullptr;
  size_t best = 0;
  for (const Command& c : commands_) {
    const size_t d = EditDistance(name, c.name);
    if (closest == nullptr || d < best) closest = &c, best = d;
  }
  // Doubling the edits keeps the test exact for odd lengths: "instances" has 9 characters, so 4
  // edits pass (8 < 9) and 5 do not.
  if (closest != nullptr && 2 * best < DisplayWidth(closest->name)) {
    return {ParseError::Type::kUnknownCommand,
            format::Sprintf("Unknown command %q, did you mean %q?", name, closest->name)};
  }
  return {ParseError::Type::kUnknownCommand,
          format::Sprintf("Unknown command %q. %s", name, CommandChoice())};
}

std::expected<Parsed, ParseError> Parser::Parse(const std::vector<std::string>& args) {
  // Cleared first, so that help asked for before a command name does not show the options of the
  // previous parse.
  active_ = nullptr;
  Parsed parsed;
  bool options_ended = false;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    if (options_ended || arg == "-" || !arg.starts_with('-')) {
      // After "--" a word is not taken as the command: "-- status" leaves `active_` null and ends
      // in the command-required error.
      if (active_ != nullptr || options_ended) {
        parsed.args.push_back(arg);
        continue;
      }
      active_ = FindCommand(arg);
      if (active_ == nullptr) return std::unexpected(UnknownCommand(arg));
      continue;
    }
    if (arg == "--") {
      options_ended = true;
      continue;
    }
    if (!arg.starts_with("--")) {
      // A group of short flags, read from the left; the only one there is is -h.
      if (arg[1] == 'h') return Fail(ParseError::Type::kHelp, Help());
      size_t end = 2;  // the whole first character, not just its first byte
      while (end < arg.size() && (static_cast<unsigned char>(arg[end]) & 0xC0) == 0x80) ++end;
      return Fail(ParseError::Type::kUnknownFlag,
                  format::Sprintf("unknown flag %q", "-" + arg.substr(1, end - 1)));
    }
    const size_t eq = arg.find('=');
    // The first "=" splits: in "--address=a=b" it is at 9, so the name has 9 - 2 = 7 characters
    // and the value is "a=b".
    const std::string name = arg.substr(2, eq == std::string::npos ? std::string::npos : eq - 2);
    // Tested before the command's options, so help works with no command named, and an option
    // called "help" would be hidden.
    if (name == "help") {
      if (eq != std::string::npos) {
        return Fail(ParseError::Type::kExpectedArgument, "flag \"--help\" takes no value");
      }
      return Fail(ParseError::Type::kHelp, Help());
    }
    Option* option = nullptr;
    if (active_ != nullptr) {
      for (Option& o : active_->options) {
        if (o.name == name) option = &o;
      }
    }
    if (option == nullptr) {
      return Fail(ParseError::Type::kUnknownFlag, format::Sprintf("unknown flag %q", "--" + name));
    }
    // Values are stored as they are met: a repeated option keeps the last one, and an error
    // further right leaves earlier values changed. "--endpoint=" stores an empty text.
    if (eq != std::string::npos) {
      *option->value = arg.substr(eq + 1);
    } else if (i + 1 < args.size() && !args[i + 1].starts_with('-')) {
      *option->value = args[++i];
    } else {
      return Fail(ParseError::Type::kExpectedArgument,
                  format::Sprintf("expected argument for flag %q", "--" + name));
    }
  }
  if (active_ == nullptr) return Fail(ParseError::Type::kCommandRequired, CommandChoice());
  parsed.command = active_;
  return parsed;
}

std::string Parser::Help() const {
  std::string out = "Usage:\n  " + program_ + " [OPTIONS] ";
  out += active_ != nullptr ? active_->name + " [" + active_->name + "-OPTIONS]\n" : "<command>\n";

  // Flags and option names share one column so their descriptions line up.
  const std::string help_flag = "  -h, --help";
  size_t column = DisplayWidth(help_flag);
  if (active_ != nullptr) {
    for (const Option& o : active_->options) {
      column = std::max(column, DisplayWidth("      --" + o.name + "="));
    }
  }
  column += 2;
  size_t name_column = 0;
  for (const Command& c : commands_) name_column = std::max(name_column, DisplayWidth(c.name));
  // Two columns for the indent and two for the gap before the description.
  name_column += 4;

  out += "\nHelp Options:\n";
  AppendAligned(out, help_flag, kHelpDescription, column);
  out += "\nAvailable commands:\n";
  for (const Command& c : commands_) AppendAligned(out, "  " + c.name, c.description, name_column);
  if (active_ != nullptr && !active_->options.empty()) {
    out += "\n[" + active_->name + " command options]\n";
    for (const Option& o : active_->options) {
      AppendAligned(out, "      --" + o.name + "=",
                    o.description + " (default: " + o.default_value + ")", column);
    }
  }
  return out;
}

}  // namespace quorle::quorlectl::cmd
