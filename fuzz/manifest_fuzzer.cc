// The driver manifest (manifest.toml at the top of a driver image). A manifest that decodes is
// written again and decodes to the same record.
#include <cstddef>
#include <cstdint>
#include <sstream>
#include <string>

#include "fuzz/fuzz_check.h"
#include "sdk/manifest/manifest.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::istringstream in(std::string(reinterpret_cast<const char*>(data), size));
  manifest::Manifest m;
  if (m.Decode(in)) return 0;
  std::ostringstream out;
  if (auto err = m.Encode(out)) fuzz::Fail("encoding a decoded manifest: " + err.Text());
  std::istringstream back(out.str());
  manifest::Manifest again;
  if (auto err = again.Decode(back)) {
    fuzz::Fail("decoding our own encoding: " + err.Text() + "\n" + out.str());
  }
  fuzz::Check(again == m, "decode(encode(m)) differs from m:\n" + out.str());
  (void)manifest::AsImage(m.runtime.os);
  return 0;
}
