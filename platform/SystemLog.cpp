#include "platform/SystemLog.h"

#include <mutex>
#include <syslog.h>

namespace platform {

void WriteSystemLog(const std::string& ident, TSystemLogLevel level, const std::string& text)
{
    const int priority = level == TSystemLogLevel::Error     ? LOG_ERR
                         : level == TSystemLogLevel::Warning ? LOG_WARNING
                                                             : LOG_INFO;
    // openlog keeps the ident pointer, so ident and the open/close pair stay under one lock.
    static std::mutex lock;
    static std::string heldIdent;
    try {
        std::lock_guard<std::mutex> guard(lock);
        heldIdent = ident.empty() ? std::string("Tarnhold") : ident;
        ::openlog(heldIdent.c_str(), LOG_PID, LOG_USER);
        ::syslog(priority, "%s", text.c_str());
        ::closelog();
    } catch (...) {
    }
}

}  // namespace platform
