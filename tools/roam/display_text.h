// Texts from the cloud or the index made safe for a terminal: names may hold
// any bytes, and a control character in them would move the cursor, clear
// the screen or set the window title when printed as it is. Pure; any
// thread.
#pragma once

#include <string>

// strText with every control character (C0, DEL, and the C1 range written
// in UTF-8), every byte that is not part of valid UTF-8, and the backslash
// written as escapes: "\xNN" per byte, "\\" for the backslash. Printable
// UTF-8 stays as it is.
std::string EscapeForTerminal(const std::string& strText);
