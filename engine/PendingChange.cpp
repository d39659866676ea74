/*
 * Builds the text line a pending change shows in the log and syslog, escaping a field only when it
 * holds '|', CR or LF, and hands out process-wide change identities from one atomic counter.
 */
#include "engine/PendingChange.h"

#include <atomic>

#include "engine/RecordText.h"

std::string EscapeLineField(const std::string& field)
{
    if (!HasRecordBreaks(field)) return field;
    std::string out;
    AppendEscapedField(out, field);
    return out;
}

std::string TPendingChange::Line() const
{
    std::string line;
    line.reserve(Time.size() + Directory.size() + Name.size() + Addresses.size() + 16);
    // Fields without breaks are appended as they are, so most lines are exactly the plain join.
    auto field = [&line](const std::string& f) {
        if (HasRecordBreaks(f))
            AppendEscapedField(line, f);
        else
            line += f;
    };
    field(Time);
    line += '|';
    field(Directory);
    line += '|';
    field(Name);
    line += '|';
    line += std::to_string(Action);
    if (HasAddresses) {
        line += '|';
        field(Addresses);
    }
    return line;
}

uint64_t NewPendingChangeId()
{
    // Starts at 1, so no identity handed out is 0.
    static std::atomic<uint64_t> next{1};
    return next.fetch_add(1, std::memory_order_relaxed);
}
