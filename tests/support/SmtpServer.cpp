/*
 * Runs smtp_server.py with --out set to a temporary folder, where the script leaves numbered msg-N
 * and event-N files. Records reads them back in number order. ReleaseDataReplies communicates with
 * the script only through a file in that folder.
 */
#include "support/SmtpServer.h"

namespace testsupport {

TSmtpServer::TSmtpServer(std::vector<std::string> options)
{
    std::vector<std::string> args = {"--out", FOut.Path()};
    args.insert(args.end(), options.begin(), options.end());
    FServer.Start("smtp_server.py", args);
}

TSmtpServer::~TSmtpServer() = default;

std::vector<TRecord> TSmtpServer::Records(const std::string& kind) const
{
    std::vector<TRecord> out;
    // Both kinds share one counter, e.g. msg-1, event-2, msg-3. The scan stops at the first number
    // with neither file, so a gap hides everything after it.
    for (int i = 1;; ++i) {
        bool found = false;
        for (const std::string& k : {std::string("msg"), std::string("event")}) {
            const std::string path = FOut / (k + "-" + std::to_string(i));
            if (!Exists(path)) continue;
            found = true;
            if (k != kind) continue;
            TRecord r;
            const std::string text = ReadFile(path);
            size_t pos = 0;
            // Each line is name, tab, hex value. A repeated name adds another value, and a line
            // without a tab is ignored.
            while (pos < text.size()) {
                const size_t end = text.find('\n', pos);
                const std::string line = text.substr(pos, end - pos);
                pos = end == std::string::npos ? text.size() : end + 1;
                const size_t tab = line.find('\t');
                if (tab != std::string::npos) r[line.substr(0, tab)].push_back(Unhex(line.substr(tab + 1)));
            }
            out.push_back(std::move(r));
        }
        if (!found) break;
    }
    return out;
}

void TSmtpServer::ReleaseDataReplies()
{
    // An empty file named release in the output folder is the whole signal.
    WriteFile(FOut / "release", "");
}

std::string One(const TRecord& r, const std::string& key)
{
    auto it = r.find(key);
    // A missing key and a key with no values both give "(none)".
    return it == r.end() || it->second.empty() ? "(none)" : it->second.front();
}

}  // namespace testsupport
