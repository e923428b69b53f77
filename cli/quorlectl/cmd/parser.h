// The command-line parser of quorlectl: a program with commands, each command with long options
// taking values, a help flag, and "--" ending the options.
//
// The command line reads: PROGRAM COMMAND [OPTIONS] [ARGS]. Options belong to the command and
// are accepted after its name, as "--name value" or "--name=value"; a value that is missing, or
// that starts with "-" when given as a separate argument, is an error. "-h" and "--help" ask for
// help anywhere. Everything after "--" is a plain argument. Plain arguments after the command are
// handed back to the caller. Parsing stops at the first error, read from left to right.
//
// A Parser is used from one thread.
#pragma once

#include <expected>
#include <string>
#include <vector>

namespace quorle::quorlectl::cmd {

// A long option of a command. `value` points at where the parsed value goes; it holds the
// default before parsing and keeps it when the option is not given.
struct Option {
  std::string name;
  std::string description;
  std::string default_value;
  std::string* value = nullptr;
};

struct Command {
  std::string name;
  std::string description;
  std::vector<Option> options;
};

struct ParseError {
  enum class Type {
    kHelp,              // -h or --help: the message is the help text
    kUnknownFlag,       // an option the command does not have, or any option before the command
    kExpectedArgument,  // an option without its value, or a value given to the help flag
    kCommandRequired,   // no command
    kUnknownCommand,    // a command name that does not exist
  };
  Type type;
  // One line naming the offending flag or command (for kHelp, the help text).
  std::string message;
};

struct Parsed {
  const Command* command = nullptr;
  // The plain arguments after the command.
  std::vector<std::string> args;
};

class Parser {
 public:
  explicit Parser(std::string program) : program_(std::move(program)) {}

  // Registers a command; commands are listed in name order.
  void AddCommand(Command command);

  // Parses the arguments that follow the program name, filling the options of the chosen
  // command.
  std::expected<Parsed, ParseError> Parse(const std::vector<std::string>& args);

  // The help text: usage line, help options, available commands and, when the last Parse met a
  // command name, that command's options with their defaults. Ends with a newline.
  std::string Help() const;

 private:
  Command* FindCommand(const std::string& name);
  ParseError UnknownCommand(const std::string& name) const;
  // "Please specify one command of: a, b or c".
  std::string CommandChoice() const;

  std::string program_;
  std::vector<Command> commands_;
  // The command named by the last Parse, if any; points into commands_.
  Command* active_ = nullptr;
};

// The Levenshtein distance between two UTF-8 texts, counted in code points.
size_t EditDistance(const std::string& a, const std::string& b);

}  // namespace quorle::quorlectl::cmd
