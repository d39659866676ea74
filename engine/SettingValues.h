#pragma once
// Appending and reading the typed values of the engine's settings sections. Strings are UTF-8
// in memory and ANSI in the file; the conversion happens here and nowhere else.

#include <cstdint>
#include <string>

#include "foundation/SSRBase.h"
#include "platform/Text.h"

namespace settingvalues {

// Each appends a new value, even when one of that name exists, so the file keeps the order written.
inline void AppendString(TSSRValues* Values, const char* Name, const std::string& Utf8)
{
    TSSRValue* V = Values->AddValue();
    V->SetName(Name);
    V->SetAsString(platform::Utf8ToAnsi(Utf8));
}

inline void AppendInteger(TSSRValues* Values, const char* Name, int32_t Value)
{
    TSSRValue* V = Values->AddValue();
    V->SetName(Name);
    V->SetAsInteger(Value);
}

inline void AppendBoolean(TSSRValues* Values, const char* Name, bool Value)
{
    TSSRValue* V = Values->AddValue();
    V->SetName(Name);
    V->SetAsBoolean(Value);
}

inline void AppendDatetime(TSSRValues* Values, const char* Name, TDateTime Value)
{
    TSSRValue* V = Values->AddValue();
    V->SetName(Name);
    V->SetASDatetime(Value);
}

// Each sets Out only when the value is present and reports whether it was.
inline bool ReadString(const TSSRValues* Values, const char* Name, std::string& Out)
{
    const TSSRValue* V = Values->FindValue(Name);
    if (!V) return false;
    Out = platform::AnsiToUtf8(V->AsString());
    return true;
}

inline bool ReadInteger(const TSSRValues* Values, const char* Name, int32_t& Out)
{
    const TSSRValue* V = Values->FindValue(Name);
    if (!V) return false;
    Out = V->AsInteger();
    return true;
}

inline bool ReadBoolean(const TSSRValues* Values, const char* Name, bool& Out)
{
    const TSSRValue* V = Values->FindValue(Name);
    if (!V) return false;
    Out = V->AsBoolean();
    return true;
}

inline bool ReadDatetime(const TSSRValues* Values, const char* Name, TDateTime& Out)
{
    const TSSRValue* V = Values->FindValue(Name);
    if (!V) return false;
    Out = V->ASDatetime();
    return true;
}

}  // namespace settingvalues
