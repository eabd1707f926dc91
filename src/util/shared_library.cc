#include "util/shared_library.h"

#include <dlfcn.h>

#include <string>

namespace ostcli::util {

Status LoadSymbols(const char* soname, std::initializer_list<SymbolSlot> symbols) {
  // dlopen counts references and returns the same handle for a library
  // already open, so repeated calls are cheap and never load twice.
  void* handle = ::dlopen(soname, RTLD_NOW | RTLD_LOCAL);
  if (handle == nullptr) {
    const char* why = ::dlerror();
    return Error::New(std::string("could not load ") + soname + ": " + (why ? why : "unknown error"));
  }
  for (const SymbolSlot& s : symbols) {
    ::dlerror();
    void* sym = ::dlsym(handle, s.name);
    if (sym == nullptr) {
      return Error::New(std::string("could not load ") + soname + ": no symbol " + s.name);
    }
    *s.slot = sym;
  }
  return Ok();
}

}  // namespace ostcli::util
