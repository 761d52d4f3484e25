#include "lorawan/mac_commands.h"
