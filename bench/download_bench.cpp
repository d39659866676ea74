// One large file fetched by the updater's HTTPS client from the local test server into a file:
// the time, the rate and how much the peak resident memory grew (a streamed download must not
// grow with the file).
//
// Usage: download_bench [MB ...]   (default: 64 256)

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>
#include <sys/stat.h>

#include "support/HttpsServer.h"
#include "updater/HttpsTransport.h"

namespace {

long PeakRssKb()
{
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    return -1;
}

}  // namespace

int main(int argc, char** argv)
{
    std::vector<long> sizes;
    for (int i = 1; i < argc; ++i) sizes.push_back(std::atol(argv[i]));
    if (sizes.empty()) sizes = {64, 256};
    if (!testsupport::TestCerts().Ok) {
        std::fprintf(stderr, "cannot make the test certificates\n");
        return 1;
    }
    testsupport::THttpsServer server;
    testsupport::TempDir dir;
    updater::THttpsSettings s;
    s.Host = "127.0.0.1";
    s.Port = server.Port();
    s.CAFile = testsupport::TestCerts().CA;
    s.MaxFileBytes = 1LL << 40;
    updater::THttpsTransport transport(s);
    std::printf("%10s %10s %12s %16s\n", "MB", "seconds", "MB/s", "peak RSS +KiB");
    for (long mb : sizes) {
        server.Size("/f", static_cast<long long>(mb) << 20);
        const long before = PeakRssKb();
        const auto start = std::chrono::steady_clock::now();
        transport.GetFile("https://" + s.Authority() + "/f", dir / "f");
        const double sec = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
        struct stat st {};
        ::stat((dir / "f").c_str(), &st);
        if (st.st_size != (static_cast<long long>(mb) << 20)) {
            std::fprintf(stderr, "wrong size %lld\n", static_cast<long long>(st.st_size));
            return 1;
        }
        std::printf("%10ld %10.2f %12.1f %16ld\n", mb, sec, mb / sec, PeakRssKb() - before);
    }
    return 0;
}
