// Image-name parsing: "transport:reference" texts as they come from QUORLE_DRIVER_IMAGES and
// from requests' language names. A name that parses prints again as a name that parses to the
// same text.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "fuzz/fuzz_check.h"
#include "runtime/reference.h"

using namespace quorle;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view in(reinterpret_cast<const char*>(data), size);
  auto ref = runtime::ParseImageName(in);
  if (!ref) return 0;
  const std::string printed = (*ref)->TransportName() + ":" + (*ref)->StringWithinTransport();
  auto again = runtime::ParseImageName(printed);
  if (!again) fuzz::Fail("printed name " + printed + " does not parse: " + again.error().Text());
  fuzz::Check((*again)->TransportName() == (*ref)->TransportName(), "transport changed");
  fuzz::Check((*again)->StringWithinTransport() == (*ref)->StringWithinTransport(),
              "reference text changed on a second parse");
  (void)runtime::ParseDockerReference(in);
  return 0;
}
