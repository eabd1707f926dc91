#pragma once
// Opening a shared library at run time, for a dependency that only a few
// commands need. Every library linked at build time is loaded and relocated
// at each start of the program, which costs an offline command such as
// `config get` more than its own work; libcurl alone pulls in some thirty
// libraries. Such a dependency is compiled against its headers and opened
// here the first time it is used.
//
// Thread rule: safe for concurrent use; a library is opened once per process
// and stays open.

#include <initializer_list>
#include <utility>

#include "util/result.h"

namespace ostcli::util {

// One symbol to resolve: its name and the function pointer to fill in.
struct SymbolSlot {
  const char* name;
  void** slot;
};

// Makes a SymbolSlot for a function pointer member.
template <class Fn>
SymbolSlot Bind(const char* name, Fn*& fn) {
  return SymbolSlot{name, reinterpret_cast<void**>(&fn)};
}

// Opens soname (e.g. "libcurl.so.4") and fills every slot. On failure no
// slot is to be used; the error names the library or the missing symbol,
// e.g. "could not load libcurl.so.4: ...".
Status LoadSymbols(const char* soname, std::initializer_list<SymbolSlot> symbols);

}  // namespace ostcli::util
