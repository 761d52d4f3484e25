#pragma once

// The getters of a message: its own (one per field, one per oneof and case) and those it forwards
// from embedded messages, transitively.

#include <string>
#include <vector>

#include "model.h"

namespace crv::gen {

struct Getter {
  std::string name;   // GetFoo
  std::string type;   // return type
  std::string body;   // expression on `this` members
  std::string empty;  // expression for an absent message
};

std::vector<Getter> OwnGetters(const Message& m);

struct Forward {
  std::string name;
  std::string member;  // the embedded member
};

// Getters of embedded messages that the message offers too, unless it has one of the name.
std::vector<Forward> ForwardedGetters(const Message& m, Context& ctx);

}  // namespace crv::gen
