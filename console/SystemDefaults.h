#pragma once
// The system settings of a first start: what the system page shows before anything is saved.

#include <string>

class TTarnholdConfig;

// A new system identifier: a braced upper-case GUID (version 4) from the system's random source.
std::string NewSystemID();
// Backup ProgramDir + "Backup", quarantine ProgramDir + "Quarantine", reaction time 3000,
// retries 3, a new system identifier.
void FillDefaultSystemConfig(TTarnholdConfig& Config, const std::string& ProgramDir);
