// What roam prints of names from the cloud: control characters escaped.
#include "display_text.h"

#include <gtest/gtest.h>

namespace {

// Bytes are escaped one by one as \xNN, and a backslash is doubled so that a name holding the
// characters \x07 cannot look like an escaped byte. C2 9B is valid UTF-8 but encodes a control
// character, so both its bytes are escaped.
TEST(EscapeForTerminal, ControlCharactersAndBrokenUtf8AreEscaped) {
  struct Case {
    // A std::string, so that the NUL case can carry its length.
    std::string strIn;
    std::string strOut;
  } cases[] = {
      {"/notes/today.txt", "/notes/today.txt"},
      {"/caf\xC3\xA9/\xE6\x97\xA5.dat \xF0\x9F\x98\x80", "/caf\xC3\xA9/\xE6\x97\xA5.dat \xF0\x9F\x98\x80"},
      {"/a\x1b]0;owned\x07.txt", "/a\\x1b]0;owned\\x07.txt"},
      {"/line\r\nbreak\t", "/line\\x0d\\x0abreak\\x09"},
      {"/del\x7f", "/del\\x7f"},
      {"/c1\xC2\x9B" "2J", "/c1\\xc2\\x9b2J"},
      {"/back\\slash", "/back\\\\slash"},
      {"/bad\xFF\xC3", "/bad\\xff\\xc3"},
      {"/overlong\xC0\xAF", "/overlong\\xc0\\xaf"},
      {"/surrogate\xED\xA0\x80", "/surrogate\\xed\\xa0\\x80"},
      {std::string("/nul\0x", 6), "/nul\\x00x"},
      {"", ""},
  };
  for (const Case& c : cases) EXPECT_EQ(EscapeForTerminal(c.strIn), c.strOut) << c.strOut;
}

}  // namespace
