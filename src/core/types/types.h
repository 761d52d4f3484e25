#pragma once

// The fixed-size identifiers, keys and nonces, and device-address prefixes.

#include "core/types/dev_addr_prefix.h"
#include "core/types/identifiers.h"
