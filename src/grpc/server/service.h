#pragma once

// Everything the generated service code (x.crv.grpc.h/.cc) uses of the runtime.

#include "grpc/server/call_context.h"
#include "grpc/server/chain.h"
#include "grpc/server/client_stream.h"
#include "grpc/server/connection.h"
#include "grpc/server/server_builder.h"
#include "grpc/server/server_stream.h"
#include "grpc/server/unary_call.h"
