/*
 * Fetches update-server resources over HTTPS, either as a string capped at MaxTextBytes or
 * streamed into a freshly truncated local file. Both paths pass the stored settings and a
 * cancellation probe to the HTTPS client, and turn a failed transfer result into an exception
 * carrying its error text.
 */
#include "updater/HttpsTransport.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "foundation/SysUtils.h"
#include "platform/UniqueFd.h"

namespace updater {

std::string THttpsTransport::GetText(const std::string& Url)
{
    std::string text;
    TTransferEvents events;
    // The flag is never reset here, so once Cancel has run, this probe reports true for each later
    // transfer too.
    events.Cancelled = [this] { return FCancelled.load(); };
    const TTransferResult r = HttpsGetText(FSettings, Url, text, MaxTextBytes, events);
    if (!r.Ok) throw Exception(r.Error);
    return text;
}

void THttpsTransport::GetFile(const std::string& Url, const std::string& SaveFileName)
{
    // O_NOFOLLOW refuses a symbolic link at the save path, and O_TRUNC empties any existing file
    // first.
    platform::TFd fd(::open(SaveFileName.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644));
    if (fd.Get() < 0) {
        const int e = errno;
        throw EFCreateError("Cannot create file \"" + SaveFileName + "\". " + std::strerror(e), e);
    }
    TTransferEvents events;
    events.Cancelled = [this] { return FCancelled.load(); };
    const TTransferResult r = HttpsGet(FSettings, Url, [&](const char* p, size_t n) {
        while (n > 0) {
            const ssize_t w = ::write(fd.Get(), p, n);
            if (w < 0 && errno == EINTR) continue;
            // A zero-byte write, or any error other than EINTR, makes the sink return false and
            // fails the transfer.
            if (w <= 0) return false;
            p += w;
            n -= static_cast<size_t>(w);
        }
        return true;
    }, events);
    if (!r.Ok) throw Exception(r.Error);
    // Release hands the descriptor over so TFd does not close it again, and close's own result is
    // checked as a write failure.
    if (::close(fd.Release()) != 0) throw EWriteError("Cannot write \"" + SaveFileName + "\"");
}

}  // namespace updater
