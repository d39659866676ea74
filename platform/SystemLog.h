#pragma once
// The system log (syslog(3)).

#include <string>

namespace platform {

enum class TSystemLogLevel { Error, Warning, Info };

// One message under ident; the text is passed as an argument, never as the format. Never raises.
void WriteSystemLog(const std::string& ident, TSystemLogLevel level, const std::string& text);

}  // namespace platform
