#include "lorawan/phy_payload.h"
