#include "lorawan/payload.h"
