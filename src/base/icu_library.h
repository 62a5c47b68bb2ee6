#pragma once
// ICU, loaded the first time it is needed.
//
// Only hosts with non-ASCII characters (UTS #46 mapping) and the debug quoting
// of non-ASCII text need ICU; a run whose URLs and texts are ASCII never does.
// Linking libicuuc would map and relocate it (and libstdc++, which it needs)
// in every run, so it is opened with dlopen at the first call instead, and
// kept for the rest of the process.
//
// When the library cannot be opened, or lacks one of the functions, icu()
// answers null every time: hosts that need the mapping fail as IDNA errors,
// and the quoting escapes every non-ASCII code point.

#include <unicode/uchar.h>
#include <unicode/uidna.h>

#include <optional>

namespace sq {

struct IcuFunctions {
  decltype(&u_charType) char_type;
  decltype(&u_hasBinaryProperty) has_binary_property;
  decltype(&uidna_openUTS46) open_uts46;
  decltype(&uidna_nameToASCII_UTF8) name_to_ascii_utf8;
};

// The library this build was compiled against, e.g. "libicuuc.so.72".
extern const char* const kIcuLibrary;

// The functions, or null when ICU cannot be loaded. Thread-safe; the first
// call opens the library.
const IcuFunctions* icu();

// Opens `library` and looks up the functions; nothing on any failure. A
// library that was opened stays open. icu() calls this once.
std::optional<IcuFunctions> load_icu(const char* library);

}  // namespace sq
