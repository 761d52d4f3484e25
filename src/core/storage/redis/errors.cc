/*
 * Keeps one error value per condition, built on first use, and recognises a condition by comparing
 * an error's root with that value.
 */
#include "core/storage/redis/errors.h"

namespace crv::core::storage::redis {

const utils::errors::Error& ErrNil() {
  static const utils::errors::Error err = utils::errors::New("redis: nil");
  return err;
}

const utils::errors::Error& ErrTxFailed() {
  static const utils::errors::Error err = utils::errors::New("redis: transaction failed");
  return err;
}

// An error that is not set gives false before its root is read.
bool IsNil(const utils::errors::Error& err) { return err && err.root() == ErrNil(); }
bool IsTxFailed(const utils::errors::Error& err) { return err && err.root() == ErrTxFailed(); }

}  // namespace crv::core::storage::redis
