/*
 * Lists the remote IPv4 addresses of TCP connections, reading the table through a supplied
 * function. Rows are cut to IPv4, stably sorted by local then remote endpoint, and each distinct
 * remote address is joined once, in that order.
 */
#include "engine/RemoteAddresses.h"

#include <algorithm>
#include <tuple>

void GetRemoteIPs(TGetTcpTableFunc GetTable, std::string& IPs)
{
    // Cleared first, so a null or failing GetTable leaves IPs empty.
    IPs.clear();
    if (!GetTable) return;
    std::vector<platform::TcpRow> rows;
    if (!GetTable(rows)) return;
    IPs = RemoteIPsFromTable(std::move(rows));
}

std::string RemoteIPsFromTable(std::vector<platform::TcpRow> Rows)
{
    std::erase_if(Rows, [](const platform::TcpRow& r) { return !r.IPv4; });
    // Addresses compare as their bytes in network order, which is their numeric order.
    std::stable_sort(Rows.begin(), Rows.end(), [](const platform::TcpRow& a, const platform::TcpRow& b) {
        return std::tie(a.LocalAddr, a.LocalPort, a.RemoteAddr, a.RemotePort) <
               std::tie(b.LocalAddr, b.LocalPort, b.RemoteAddr, b.RemotePort);
    });
    std::vector<std::string> seen;
    std::string IPs;
    for (const auto& r : Rows) {
        // Relies on the order of the TcpState values: every state from tcpEstablished on counts.
        if (r.State < platform::TcpState::tcpEstablished) continue;
        const std::string remote = platform::IPv4ToText(r.RemoteAddr);
        if (remote == platform::IPv4ToText(r.LocalAddr)) continue;
        // A linear search over the addresses already taken drops repeats.
        if (std::find(seen.begin(), seen.end(), remote) != seen.end()) continue;
        seen.push_back(remote);
        if (!IPs.empty()) IPs += ", ";
        IPs += remote;
    }
    return IPs;
}
