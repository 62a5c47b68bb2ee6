#include "base/icu_library.h"

#include <dlfcn.h>

namespace sq {
namespace {

// Expands the argument first, so that an ICU function name becomes the
// versioned symbol its header renames it to (u_charType -> u_charType_72).
#define SQ_ICU_TEXT2(x) #x
#define SQ_ICU_TEXT(x) SQ_ICU_TEXT2(x)

template <typename F>
bool find(void* handle, const char* symbol, F& out) {
  out = reinterpret_cast<F>(::dlsym(handle, symbol));
  return out != nullptr;
}

}  // namespace

const char* const kIcuLibrary = "libicuuc.so." SQ_ICU_TEXT(U_ICU_VERSION_MAJOR_NUM);

std::optional<IcuFunctions> load_icu(const char* library) {
  void* handle = ::dlopen(library, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) return std::nullopt;
  IcuFunctions f{};
  if (!find(handle, SQ_ICU_TEXT(u_charType), f.char_type) ||
      !find(handle, SQ_ICU_TEXT(u_hasBinaryProperty), f.has_binary_property) ||
      !find(handle, SQ_ICU_TEXT(uidna_openUTS46), f.open_uts46) ||
      !find(handle, SQ_ICU_TEXT(uidna_nameToASCII_UTF8), f.name_to_ascii_utf8)) {
    ::dlclose(handle);
    return std::nullopt;
  }
  return f;
}

const IcuFunctions* icu() {
  static const std::optional<IcuFunctions> functions = load_icu(kIcuLibrary);
  return functions ? &*functions : nullptr;
}

}  // namespace sq
