#pragma once

#include "utils/errors/errors.h"

namespace crv::core::storage::redis {

// "redis: nil": a command answered nil (a missing key's GET, an empty list's LPOP). Every call
// gives the same value.
const utils::errors::Error& ErrNil();
// "redis: transaction failed": EXEC answered nil because a watched key changed.
const utils::errors::Error& ErrTxFailed();

bool IsNil(const utils::errors::Error& err);
bool IsTxFailed(const utils::errors::Error& err);

}  // namespace crv::core::storage::redis
