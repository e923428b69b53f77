// The former place of base/format/format.h. Include that header: this one goes once the files
// that still name it have moved to the new path.
#pragma once

#include "base/format/format.h"
