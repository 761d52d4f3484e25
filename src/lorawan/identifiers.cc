#include "lorawan/identifiers.h"
