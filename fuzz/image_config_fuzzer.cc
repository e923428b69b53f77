// The image configuration JSON of an installed driver image. A configuration that parses is
// encoded again and parses to the same record.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "utils/image_config.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto config = utils::ParseImageConfig(in);
  if (!config) return 0;
  const std::string json = utils::EncodeImageConfig(*config);
  auto again = utils::ParseImageConfig(json);
  if (!again) fuzz::Fail("parsing our own encoding: " + again.error().Text() + "\n" + json);
  fuzz::Check(*again == *config, "parse(encode(c)) differs from c:\n" + json);
  return 0;
}
