// Facts come from the host service and from a file of the guest, so their
// bytes are not to be trusted: shown raw they can move the cursor, set the
// window title or forge whole lines, and invalid UTF-8 breaks JSON readers.
#pragma once

#include <string>
#include <string_view>

namespace vexo::tool {

// The text made safe for a terminal, C-style: a backslash is "\\"; the
// controls BEL BS TAB LF VT FF CR are "\a" "\b" "\t" "\n" "\v" "\f" "\r"; every
// other byte of a C0 control, DEL, a C1 control (U+0080..U+009F), a line or
// paragraph separator (U+2028, U+2029), a bidirectional control (U+200E,
// U+200F, U+202A..U+202E, U+2066..U+2069) and every byte that is not part of
// well-formed UTF-8 is "\xNN" with exactly two lower-case hex digits, NN
// being the byte. Any other character is kept. The mapping is reversible.
std::string TerminalSafe(std::string_view bytes);

// True when bytes are well-formed UTF-8 (no overlong forms, no surrogates,
// nothing above U+10FFFF).
bool IsUtf8(std::string_view bytes);

// bytes as well-formed UTF-8: each maximal ill-formed subsequence becomes
// one U+FFFD, as the Unicode standard and the WHATWG decoder replace them.
std::string Utf8Replaced(std::string_view bytes);

// Every byte as two lower-case hex digits: "ff00".
std::string HexBytes(std::string_view bytes);

}  // namespace vexo::tool
