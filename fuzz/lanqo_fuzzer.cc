// Language detection on arbitrary file names and content: every strategy, every content
// heuristic, and the whole chain of GetLanguage. The input's first line is the file name, the
// rest the content. Detection is a pure function: asking twice gives the same answer.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "lanqo/content.h"
#include "lanqo/lanqo.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  const size_t nl = in.find('\n');
  const std::string_view filename = nl == std::string_view::npos ? in : in.substr(0, nl);
  const std::string_view content =
      nl == std::string_view::npos ? std::string_view() : in.substr(nl + 1);

  const std::string language = lanqo::GetLanguage(filename, content);
  fuzz::Check(lanqo::GetLanguage(filename, content) == language, "GetLanguage is not stable");
  const lanqo::Languages all = lanqo::GetLanguages(filename, content);
  fuzz::Check(language == (all.empty() ? "" : all.front()),
              "GetLanguage is not the first of GetLanguages");
  const lanqo::Languages candidates = lanqo::GetLanguagesByExtension(filename, content, {});
  for (lanqo::Strategy strategy : lanqo::DefaultStrategies()) {
    (void)strategy(filename, content, candidates);
  }
  (void)lanqo::ShebangInterpreter(content);
  (void)lanqo::IsBinary(content);
  for (const auto& h : lanqo::ContentMatchers().heuristics()) (void)h->Languages(content);
  return 0;
}
