// A tiny expression evaluator: tokenizer, parser and a table of variables.
#include <cctype>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace calc {

enum class TokenKind { kNumber, kName, kOperator, kOpen, kClose, kEnd };

struct Token {
  TokenKind kind;
  std::string text;
  // Set only for kNumber; the other kinds keep 0.0.
  double value = 0.0;
};

// Splits an expression into tokens; throws on characters it does not know.
std::vector<Token> Tokenize(const std::string& source) {
  std::vector<Token> tokens;
  std::size_t i = 0;
  while (i < source.size()) {
    char c = source[i];
    if (std::isspace(static_cast<unsigned char>(c))) {
      ++i;
    } else if (std::isdigit(static_cast<unsigned char>(c)) || c == '.') {
      std::size_t used = 0;
      // stod takes the longest number at the front and reports its length in `used`: "1.5e3+2"
      // gives 1500 and used 5. For a lone "." it throws std::invalid_argument itself.
      double value = std::stod(source.substr(i), &used);
      tokens.push_back({TokenKind::kNumber, source.substr(i, used), value});
      i += used;
    } else if (std::isalpha(static_cast<unsigned char>(c))) {
      std::size_t start = i;
      while (i < source.size() && std::isalnum(static_cast<unsigned char>(source[i]))) i++;
      tokens.push_back({TokenKind::kName, source.substr(start, i - start)});
    } else if (c == '(' || c == ')') {
      tokens.push_back({c == '(' ? TokenKind::kOpen : TokenKind::kClose, std::string(1, c)});
      ++i;
    } else if (std::string("+-*/").find(c) != std::string::npos) {
      tokens.push_back({TokenKind::kOperator, std::string(1, c)});
      ++i;
    } else {
      throw std::invalid_argument("unexpected character '" + std::string(1, c) + "'");
    }
  }
  // The closing kEnd lets the parser look ahead without a bounds check: no rule accepts it, so
  // parsing stops there or throws.
  tokens.push_back({TokenKind::kEnd, ""});
  return tokens;
}

// A recursive-descent parser that computes as it reads: Sum calls Product, Product calls Factor,
// and Factor calls Sum again for parentheses, so `*` and `/` bind tighter. For 2+3*4, Sum holds 2,
// Product returns 12 and the result is 14.
class Evaluator {
 public:
  explicit Evaluator(std::map<std::string, double> variables) : variables_(std::move(variables)) {}

  // Can be called again after a throw, since the tokens and the position are replaced before any
  // parsing.
  double Evaluate(const std::string& source) {
    tokens_ = Tokenize(source);
    position_ = 0;
    double result = Sum();
    // "1 2" ends here: Sum returns 1 and leaves the second number unread.
    if (Peek().kind != TokenKind::kEnd) {
      throw std::runtime_error("trailing input after " + std::to_string(result));
    }
    return result;
  }

 private:
  const Token& Peek() const { return tokens_[position_]; }
  const Token& Next() { return tokens_[position_++]; }

  double Sum() {
    double left = Product();
    while (Peek().kind == TokenKind::kOperator && (Peek().text == "+" || Peek().text == "-")) {
      bool add = Next().text == "+";
      double right = Product();
      // Folds from the left, so 8-3-2 is (8-3)-2 = 3.
      left = add ? left + right : left - right;
    }
    return left;
  }

  double Product() {
    double left = Factor();
    for (;;) {
      // The reference stays valid across Next and Factor, which move `position_` but leave
      // `tokens_` as it is.
      const Token& token = Peek();
      if (token.kind != TokenKind::kOperator || (token.text != "*" && token.text != "/")) break;
      Next();
      double right = Factor();
      if (token.text == "/" && right == 0.0) throw std::domain_error("division by zero");
      left = token.text == "*" ? left * right : left / right;
    }
    return left;
  }

  double Factor() {
    const Token& token = Next();
    switch (token.kind) {
      case TokenKind::kNumber:
        return token.value;
      case TokenKind::kName: {
        auto found = variables_.find(token.text);
        if (found == variables_.end()) throw std::out_of_range("unknown name " + token.text);
        return found->second;
      }
      case TokenKind::kOpen: {
        double inner = Sum();
        if (Next().kind != TokenKind::kClose) throw std::runtime_error("missing ')'");
        return inner;
      }
      // An operator where a value is due ends here too: there is no unary minus, so "-3" throws.
      default:
        throw std::runtime_error("unexpected token '" + token.text + "'");
    }
  }

  std::map<std::string, double> variables_;
  std::vector<Token> tokens_;
  std::size_t position_ = 0;
};

}  // namespace calc

int main(int argc, char* argv[]) {
  calc::Evaluator evaluator({{"pi", 3.14159}, {"e", 2.71828}});
  int failures = 0;
  for (int i = 1; i < argc; ++i) {
    // A failed expression is counted and the loop goes on to the next argument; one failure makes
    // the exit status 1.
    try {
      std::cout << argv[i] << " = " << evaluator.Evaluate(argv[i]) << '\n';
    } catch (const std::exception& error) {
      std::cerr << argv[i] << ": " << error.what() << std::endl;
      failures++;
    }
  }
  auto owned = std::make_unique<int>(failures);
  return *owned == 0 ? 0 : 1;
}
