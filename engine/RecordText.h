#pragma once
// The escape that keeps '|'-separated records whole when a name holds '|' or a line break:
// '%' as %25, '|' as %7C, CR as %0D, LF as %0A.

#include <string>

// Whether s holds a character that would split a record: '|', CR or LF.
bool HasRecordBreaks(const std::string& s);
// Appends s with the four characters escaped.
void AppendEscapedField(std::string& out, const std::string& s);
// Undoes AppendEscapedField; any other '%' stays as it is.
std::string UnescapeField(const std::string& s);
