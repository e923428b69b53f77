// The pool key of a language: the name lanqo gives, normalised for use as a pool key and in
// driver image names. Shared by the daemon and the parse client, so that a client that detects
// the language itself sends exactly the key the daemon would have chosen.
#pragma once

#include <string>

namespace quorle::protocol {

// Language-name normalisation of detected names: lower case, " " → "-", "+" → "p",
// "#" → "sharp" ("C++" → "cpp", "C#" → "csharp", "Emacs Lisp" → "emacs-lisp").
std::string NormalizeLanguage(std::string name);

}  // namespace quorle::protocol
