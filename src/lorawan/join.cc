#include "lorawan/join.h"
