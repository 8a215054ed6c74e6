// Debug output: trace texts appended to <machine root>/debug.log, one line each.
#pragma once

#include <string_view>

namespace sn::platform {

class DebugOutput {
 public:
  virtual ~DebugOutput() = default;
  virtual void write(std::string_view text) = 0;
};

DebugOutput& debugOutput();
void setDebugOutput(DebugOutput* replacement);

}  // namespace sn::platform
