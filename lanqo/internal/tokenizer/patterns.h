// For tests: the tokenizer's compiled patterns that declare their first bytes (see regex.h),
// so that a test can check each declaration against the same pattern searched without it.
#pragma once

#include <vector>

#include "lanqo/internal/regex/regex.h"

namespace quorle::lanqo::tokenizer::internal {

std::vector<const regex::Pattern*> PatternsWithFirstBytes();

}  // namespace quorle::lanqo::tokenizer::internal
