#pragma once
// The remote IPv4 addresses that hold TCP connections to this machine, for every recorded change.

#include <string>
#include <vector>

#include "engine/EngineState.h"
#include "platform/TcpTable.h"

// IPs := the remote addresses of GetTable's table as "a.b.c.d, a.b.c.d", or "" when there are
// none or GetTable is null or fails. The change capture passes g_GetExtendedTcpTable.
void GetRemoteIPs(TGetTcpTableFunc GetTable, std::string& IPs);

// The same from a table already read: rows sorted by local address and port, then remote address
// and port; only IPv4 rows (IPv4-mapped ones included) that are established or later count, each
// remote address once, a connection to itself (remote equal to local) never.
std::string RemoteIPsFromTable(std::vector<platform::TcpRow> Rows);
