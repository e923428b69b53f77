// The UAST printer on trees decoded from the wire. The first byte chooses the include flags and
// the second how many bytes the writer accepts before it fails; the rest is the encoded node.
//
// Properties: printing into a string and through a writer give the same text; a writer that fails
// stops the printer, whose error is the writer's, with nothing written after it.
#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "errors/error.h"
#include "fuzz/fuzz_check.h"
#include "sdk/rpc/wire.h"
#include "sdk/uast/node.h"
#include "sdk/uast/uast.pb.h"

using namespace quorle;

namespace {
const errors::Kind ErrFull = errors::NewKind("writer full");
}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size < 2) return 0;
  const uast::IncludeFlag flags{data[0] & uast::FlagAll.bits};
  const size_t budget = size_t{data[1]} * 8;
  const std::string_view in(reinterpret_cast<const char*>(data + 2), size - 2);

  sdk::v1::uast::Node node;
  if (rpc::Decode(in, &node)) return 0;

  const std::string whole = uast::PrettyString(&node, flags);
  std::string streamed;
  fuzz::Check(!uast::Pretty(
                  &node,
                  [&](std::string_view s) {
                    streamed.append(s);
                    return errors::Error();
                  },
                  flags),
              "writer that never fails saw an error");
  fuzz::Check(streamed == whole, "Pretty and PrettyString differ");
  (void)uast::NodeString(node);

  std::string limited;
  errors::Error err = uast::Pretty(
      &node,
      [&](std::string_view s) {
        if (limited.size() + s.size() > budget) return ErrFull.New();
        limited.append(s);
        return errors::Error();
      },
      flags);
  if (whole.size() <= budget) {
    fuzz::Check(!err && limited == whole, "printing within the budget failed");
  } else {
    fuzz::Check(ErrFull.Is(err), "a failing writer's error was not returned");
    fuzz::Check(whole.starts_with(limited), "text written before the failure is not a prefix");
  }
  return 0;
}
