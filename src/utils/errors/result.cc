/*
 * Holds Result's out-of-line failure paths: the error used when none was given, and the exit on a
 * bad read.
 */
#include "utils/errors/result.h"

#include <cstdio>
#include <cstdlib>

namespace crv::result_internal {

Error NoErrorGiven() { return utils::errors::NewErrInternal("result made from no error"); }

void DieOnValueOfFailure(const Error& err) {
  std::fprintf(stderr, "value of a failed Result: %s\n", err.message().c_str());
  // abort need not flush open streams, so the text is pushed out first.
  std::fflush(stderr);
  std::abort();
}

}  // namespace crv::result_internal
