/*
 * Builds the settings of a first start: backup and quarantine folders under the program directory,
 * fixed timings and a fresh random identifier.
 */
#include "console/SystemDefaults.h"

#include <cstdint>
#include <cstdio>
#include <random>

#include "engine/TarnholdConfig.h"
#include "foundation/SysUtils.h"

std::string NewSystemID()
{
    std::random_device rd;  // getrandom(2) on Linux
    uint8_t b[16];
    for (int i = 0; i < 16; i += 4) {
        const uint32_t v = rd();
        for (int k = 0; k < 4; ++k) b[i + k] = static_cast<uint8_t>(v >> (8 * k));
    }
    // Sets the version and variant bits: b[6] 0xA7 becomes 0x47, and b[8] 0xF3 becomes 0xB3.
    b[6] = static_cast<uint8_t>((b[6] & 0x0F) | 0x40);
    b[8] = static_cast<uint8_t>((b[8] & 0x3F) | 0x80);
    // 32 hex digits, 4 dashes, 2 braces and the terminating zero make 39.
    char text[39];
    std::snprintf(text, sizeof text, "{%02X%02X%02X%02X-%02X%02X-%02X%02X-%02X%02X-%02X%02X%02X%02X%02X%02X}", b[0],
                  b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
    return text;
}

void FillDefaultSystemConfig(TTarnholdConfig& Config, const std::string& ProgramDir)
{
    const std::string dir = IncludeTrailingPathDelimiter(ProgramDir);
    Config.SetBackupPath(dir + "Backup");
    Config.SetQuarantinePath(dir + "Quarantine");
    Config.SetReactTime(3000);
    Config.SetErrorRetry(3);
    Config.SetSystemID(NewSystemID());
}
