// The private HOME and system root of the channel fuzz targets, for the
// targets here that reach the configuration store.
#pragma once

#include "../../tovu-rpt/net/fuzz/fuzz_support.h"

namespace velmora_fuzz {

using conn_fuzz::private_environment;

}  // namespace velmora_fuzz
