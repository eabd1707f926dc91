#include "profile/profile_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string_view>

#include <rapidjson/document.h>
#include <rapidjson/error/error.h>

#include "util/go_format.h"
#include "util/json_writer.h"
#include "util/utf8.h"
#include "util/os_error.h"

namespace ostcli::profile {
namespace {

namespace rj = rapidjson;

// Debian's abseil has its own string_view, which absl::StrCat takes but
// std::string_view does not convert to.
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}


// Member names match the keys without regard to case, with Go's folding
// (which also takes the long s for 's' and the Kelvin sign for 'k').
// REQUIRES: key is lower-case ASCII.
bool foldEquals(std::string_view name, std::string_view key) {
  size_t i = 0, k = 0;
  while (i < name.size() && k < key.size()) {
    const auto c = static_cast<unsigned char>(name[i]);
    if (c < 0x80) {
      char l = (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : static_cast<char>(c);
      if (l != key[k]) return false;
      ++i, ++k;
    } else if (key[k] == 's' && name.substr(i, 2) == "\xc5\xbf") {
      i += 2, ++k;
    } else if (key[k] == 'k' && name.substr(i, 3) == "\xe2\x84\xaa") {
      i += 3, ++k;
    } else {
      return false;
    }
  }
  return i == name.size() && k == key.size();
}

std::string_view nameOf(const rj::Value& v) { return {v.GetString(), v.GetStringLength()}; }

const char* kindOf(const rj::Value& v) {
  if (v.IsString()) return "string";
  if (v.IsNumber()) return "number";
  if (v.IsBool()) return "bool";
  if (v.IsArray()) return "array";
  return "object";
}

// Go's quoteChar of a byte in syntax errors.
std::string quoteChar(char c) {
  if (c == '\'') return "'\\''";
  if (c == '"') return "'\"'";
  std::string rune;
  util::AppendRune(&rune, static_cast<unsigned char>(c));
  std::string q = util::Quote(rune);
  return cat("'", std::string_view(q).substr(1, q.size() - 2), "'");
}

// The decoder's syntax error in the words of Go's encoding/json.
std::string syntaxErrorText(std::string_view json, rj::ParseErrorCode code, size_t offset) {
  if (code == rj::kParseErrorDocumentEmpty) return "EOF";
  if (code == rj::kParseErrorStringEscapeInvalid) ++offset;  // reported at the backslash
  if (code == rj::kParseErrorValueInvalid) {
    // A broken literal is reported after its letters: go back to its start.
    while (offset > 0 && offset <= json.size() && json[offset - 1] >= 'a' && json[offset - 1] <= 'z') --offset;
  }
  if (offset >= json.size()) return "unexpected EOF";
  const char c = json[offset];
  const char* context = "looking for beginning of value";
  switch (code) {
    case rj::kParseErrorValueInvalid:
      for (std::string_view lit : {"true", "false", "null"}) {
        if (c != lit[0]) continue;
        for (size_t i = 1; i < lit.size(); ++i) {
          if (offset + i >= json.size()) return "unexpected EOF";
          if (json[offset + i] != lit[i]) {
            return cat("invalid character ", quoteChar(json[offset + i]), " in literal ", lit,
                       " (expecting ", quoteChar(lit[i]), ")");
          }
        }
      }
      break;
    case rj::kParseErrorObjectMissName: context = "looking for beginning of object key string"; break;
    case rj::kParseErrorObjectMissColon: context = "after object key"; break;
    case rj::kParseErrorObjectMissCommaOrCurlyBracket: context = "after object key:value pair"; break;
    case rj::kParseErrorArrayMissCommaOrSquareBracket: context = "after array element"; break;
    case rj::kParseErrorStringEscapeInvalid: context = "in string escape code"; break;
    case rj::kParseErrorStringUnicodeEscapeInvalidHex: context = "in \\u hexadecimal character escape"; break;
    case rj::kParseErrorStringInvalidEncoding: context = "in string literal"; break;
    case rj::kParseErrorNumberMissFraction: context = "after decimal point in numeric literal"; break;
    case rj::kParseErrorNumberMissExponent: context = "in exponent of numeric literal"; break;
    default: break;
  }
  return cat("invalid character ", quoteChar(c), " ", context);
}

struct Decoder {
  std::optional<Error> first_error;  // Go keeps the first type mismatch and goes on

  void mismatch(const rj::Value& v, std::string_view where, std::string_view type) {
    if (!first_error) {
      first_error = Error::New(cat("json: cannot unmarshal ", kindOf(v), " into Go ", where, " of type ", type));
    }
  }

  void text(const rj::Value& v, std::string* out, std::string_view where) {
    if (v.IsNull()) return;
    if (!v.IsString()) return mismatch(v, where, "string");
    out->assign(v.GetString(), v.GetStringLength());
  }

  void profile(const rj::Value& v, Profile* p) {
    if (v.IsNull()) return;  // an empty profile, never a missing one
    if (!v.IsObject()) return mismatch(v, "struct field config.profiles", "config.Profile");
    struct Field {
      const char* key;
      std::string Profile::*member;
    };
    static constexpr Field kFields[] = {
        {"endpoint", &Profile::endpoint}, {"project", &Profile::project}, {"collection", &Profile::collection},
        {"key", &Profile::key},           {"secret", &Profile::secret},   {"token", &Profile::token},
    };
    for (const auto& m : v.GetObject()) {
      for (const Field& f : kFields) {
        if (foldEquals(nameOf(m.name), f.key)) {
          text(m.value, &(p->*f.member), cat("struct field Profile.profiles.", f.key));
          break;
        }
      }
    }
  }

  void store(const rj::Value& v, Store* s) {
    if (v.IsNull()) return;
    if (!v.IsObject()) return mismatch(v, "value", "config.config");
    for (const auto& m : v.GetObject()) {
      if (foldEquals(nameOf(m.name), "active")) {
        text(m.value, &s->active, "struct field config.active");
      } else if (foldEquals(nameOf(m.name), "profiles")) {
        // null leaves an empty table: later steps may add to it.
        if (m.value.IsNull()) {
          s->profiles.clear();
        } else if (!m.value.IsObject()) {
          mismatch(m.value, "struct field config.profiles", "map[string]*config.Profile");
        } else {
          for (const auto& e : m.value.GetObject()) {
            Profile p;
            profile(e.value, &p);
            s->profiles[std::string(nameOf(e.name))] = std::move(p);
          }
        }
      }
    }
  }
};

}  // namespace

std::string Profile::String() const {
  return cat("project = ", project, "\ncollection = ", collection, "\nendpoint = ", endpoint, "\n");
}

Status Profile::CheckClientSettings() const {
  if (project.empty()) return Error::New("project not set");
  if (collection.empty()) return Error::New("collection not set");
  return Ok();
}

Result<std::string> ConfigFilePath() {
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return Error::New("$HOME is not defined");
  return cat(home, "/", kConfigPath, "/", kConfigName);
}

Result<Store> Store::Parse(std::string_view json) {
  rj::Document doc;
  doc.Parse<rj::kParseStopWhenDoneFlag>(json.data(), json.size());
  if (doc.HasParseError()) {
    return Error::New(syntaxErrorText(json, doc.GetParseError(), doc.GetErrorOffset()));
  }
  Store s;
  Decoder d;
  d.store(doc, &s);
  if (d.first_error) return *d.first_error;
  return s;
}

Result<Store> Store::LoadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return Store();
    return util::PathError("open", path, errno);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      int e = errno;
      ::close(fd);
      return util::PathError("read", path, e);
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

Result<Store> Store::Load() {
  OSTCLI_TRY(std::string path, ConfigFilePath());
  return LoadFile(path);
}

std::string Store::Encode() const {
  util::JsonWriter w;
  w.BeginObject();
  w.Key("active");
  w.String(active);
  w.Key("profiles");
  w.BeginObject();
  for (const auto& [name, p] : profiles) {  // std::map: byte order of names
    w.Key(name);
    w.BeginObject();
    w.Key("endpoint");
    w.String(p.endpoint);
    w.Key("project");
    w.String(p.project);
    w.Key("collection");
    w.String(p.collection);
    w.Key("key");
    w.String(p.key);
    w.Key("secret");
    w.String(p.secret);
    w.Key("token");
    w.String(p.token);
    w.EndObject();
  }
  w.EndObject();
  w.EndObject();
  return w.Take();
}

namespace {

// mkdir -p with mode 0700 for every folder it creates.
void makeFolders(const std::string& dir) {
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
  }
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

}  // namespace

Status Store::SaveFile(const std::string& path) const {
  const std::string data = Encode();
  const size_t slash = path.rfind('/');
  const std::string dir = slash == std::string::npos ? "." : path.substr(0, slash);
  // Any real problem with the folder shows up when the file is created.
  makeFolders(dir);

  // The new content goes to a private temporary file beside the store and
  // replaces it only once complete and on disk.
  std::string tmp = path + ".tmp-XXXXXX";
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return util::PathError("open", path, errno);
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::PathError(op, path, err);
  };
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (!writeAll(fd, data)) return fail("write", errno);
  if (::fsync(fd) != 0) return fail("sync", errno);
  if (::close(fd) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::PathError("close", path, e);
  }
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    int e = errno;
    ::unlink(tmp.c_str());
    return util::PathError(cat("rename ", tmp), path, e);
  }
  // Make the rename itself durable.
  int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

Status Store::Save() const {
  OSTCLI_TRY(std::string path, ConfigFilePath());
  return SaveFile(path);
}

const Profile* Store::Get(const std::string& name) const {
  auto it = profiles.find(name);
  return it == profiles.end() ? nullptr : &it->second;
}

Status Store::SetDefault(const std::string& name) {
  if (Get(name) == nullptr) return Error::New(cat("no profile named [", name, "]"));
  active = name;
  return Save();
}

Result<bool> Store::Delete(const std::string& name, Console& console) {
  if (Get(name) == nullptr) return Error::New(cat("no profile named [", name, "]"));
  std::string answer = CmdInput(console, "Delete profile. Are you sure? y/n");
  if (!ConfirmInput(answer)) {
    *console.out << "config deletion aborted\n";
    return false;
  }
  profiles.erase(name);
  if (active == name) active.clear();
  OSTCLI_RETURN_IF_ERROR(Save());
  return true;
}

}  // namespace ostcli::profile
