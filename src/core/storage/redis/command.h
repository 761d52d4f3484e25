#pragma once

// Commands as argument lists, never format strings: every argument is sent as it is, whatever bytes
// it holds (keys built from outside names, binary values). A command is written in the protocol's
// form as it is built, so sending it costs one copy into the connection's buffer.
//
//   Command hset{"HSET", key};
//   for (auto& [k, v] : fields) hset.Arg(k).Arg(v);
//   Pipeline p;
//   p.Add(hset).Add({"EXPIRE", key, "60"});

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <string>
#include <string_view>

namespace crv::core::storage::redis {

class Command {
 public:
  Command() = default;
  Command(std::initializer_list<std::string_view> args) {
    for (std::string_view a : args) Arg(a);
  }

  Command& Arg(std::string_view a);
  // The decimal text of v.
  Command& Int(std::int64_t v);

  std::size_t argc() const { return argc_; }
  // Appends the whole command in the protocol's form.
  void AppendTo(std::string& out) const;

 private:
  std::string args_;  // "$len\r\nbytes\r\n" per argument
  std::size_t argc_ = 0;
};

// Commands sent together and answered together: one round trip however many there are.
class Pipeline {
 public:
  Pipeline& Add(const Command& c) {
    c.AppendTo(wire_);
    ++size_;
    return *this;
  }
  std::size_t size() const { return size_; }
  bool empty() const { return size_ == 0; }
  const std::string& wire() const { return wire_; }

 private:
  std::string wire_;
  std::size_t size_ = 0;
};

}  // namespace crv::core::storage::redis
