#pragma once

// Lets a logger take the RPC framework's own log output. The framework's messages of every
// severity are written at debug level; only the fatal operations write at fatal.

#include <fmt/format.h>

#include <memory>
#include <string>

#include "log/log.h"

namespace crv::log::grpclog {

// Values joined the way a plain print joins them: a blank between two neighbours of which neither
// is text.
template <class... A>
std::string Sprint(const A&... a) {
  std::string out;
  bool prev_text = true, first = true;
  auto one = [&](const Value& v) {
    bool text = v.kind() == Value::Kind::kString;
    if (!first && !text && !prev_text) out += ' ';
    AppendText(out, v);
    prev_text = text;
    first = false;
  };
  (one(Value(a)), ...);
  return out;
}

class GRPCWrapper final : public Interface {
 public:
  explicit GRPCWrapper(InterfacePtr next) : next_(std::move(next)) {}

  bool Enabled(Level l) const override { return next_->Enabled(l); }
  void Log(Level l, const Message& m, std::span<const Field> fields) override {
    next_->Log(l, m, fields);
  }
  InterfacePtr With(std::span<const Field> fields) const override { return next_->With(fields); }

  template <class... A>
  void Print(const A&... a) {
    Debug(Sprint(a...));
  }
  // No line end is added.
  template <class... A>
  void Println(const A&... a) {
    Debug(Sprint(a...));
  }
  template <class... A>
  void Printf(fmt::format_string<A...> f, A&&... a) {
    Debugf(f, std::forward<A>(a)...);
  }
  template <class... A>
  void FatalPrint(const A&... a) {
    Interface::Fatal(Sprint(a...));
  }
  template <class... A>
  void Fatalln(const A&... a) {
    Interface::Fatal(Sprint(a...));
  }
  template <class... A>
  void FatalPrintf(fmt::format_string<A...> f, A&&... a) {
    Fatalf(f, std::forward<A>(a)...);
  }

 private:
  InterfacePtr next_;
};

std::shared_ptr<GRPCWrapper> Wrap(InterfacePtr next);

// Routes the RPC framework's log output into the wrapper and turns on its debug verbosity. The
// wrapper stays alive for the rest of the process.
void Install(std::shared_ptr<GRPCWrapper> w);

}  // namespace crv::log::grpclog
