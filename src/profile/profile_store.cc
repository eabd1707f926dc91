/*
 * Turns the profile file into a Store and back. Loading goes from the path under $HOME through a
 * size-limited read to a JSON decode that fills a new Store; saving encodes the whole Store and
 * renames a finished temporary file over the old one. SetDefault and Delete change the Store in
 * memory and then save all of it, so the file ends up holding what this object holds, not a merge
 * with what was on disk.
 */
#include "profile/profile_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ostream>
#include <string_view>

#include "util/json_decode.h"
#include "util/json_writer.h"
#include "util/os_error.h"

namespace ostcli::profile {
namespace {

// Debian's abseil has its own string_view, which absl::StrCat takes but
// std::string_view does not convert to.
template <class... T>
std::string cat(const T&... parts) {
  std::string s;
  (s.append(std::string_view(parts)), ...);
  return s;
}

// A profile file beyond this is no profile file (a device or a wrong path):
// it is refused before it is read whole.
constexpr size_t kMaxFileBytes = 16 << 20;

void decodeProfile(const util::JsonValue& v, Profile* p, util::JsonTypeErrors* errors) {
  if (v.is_null()) return;  // an empty profile, never a missing one
  // The mismatch is recorded and this profile stays empty; decoding goes on with the next one, and
  // decodeStore reports the error at its end.
  if (!v.is_object()) return errors->Mismatch(v, "config.profiles", "config.Profile");
  struct Field {
    const char* key;
    std::string Profile::*member;
  };
  static constexpr Field kFields[] = {
      {"endpoint", &Profile::endpoint}, {"project", &Profile::project}, {"collection", &Profile::collection},
      {"key", &Profile::key},           {"secret", &Profile::secret},   {"token", &Profile::token},
  };
  // Members are taken in file order, so a repeated key overwrites the earlier value:
  // {"project":"x","project":"y"} ends as y.
  for (const util::JsonMember& m : v.members) {
    for (const Field& f : kFields) {
      if (util::JsonNameMatches(m.name, f.key)) {
        errors->String(m.value, cat("Profile.profiles.", f.key), &(p->*f.member));
        break;
      }
    }
  }
}

Status decodeStore(const util::JsonValue& v, Store* s) {
  if (v.is_null()) return Ok();
  if (!v.is_object()) return util::JsonTypeError(v, "", "config.config");
  util::JsonTypeErrors errors;
  for (const util::JsonMember& m : v.members) {
    if (util::JsonNameMatches(m.name, "active")) {
      errors.String(m.value, "config.active", &s->active);
    } else if (util::JsonNameMatches(m.name, "profiles")) {
      // null leaves an empty table: later steps may add to it.
      if (m.value.is_null()) {
        // An earlier "profiles" member of the same document may have filled the table; null drops
        // those entries, while a second object adds to them.
        s->profiles.clear();
      } else if (!m.value.is_object()) {
        errors.Mismatch(m.value, "config.profiles", "map[string]*config.Profile");
      } else {
        for (const util::JsonMember& e : m.value.members) {
          // Starting from an empty Profile means that a repeated name replaces the earlier entry
          // whole, with no fields carried over from it.
          Profile p;
          decodeProfile(e.value, &p, &errors);
          s->profiles[e.name] = std::move(p);
        }
      }
    }
  }
  return errors.status();
}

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
  OSTCLI_TRY(util::JsonValue doc, util::DecodeJson(json, util::JsonInput::kFirstValue));
  Store s;
  OSTCLI_RETURN_IF_ERROR(decodeStore(doc, &s));
  return s;
}

Result<Store> Store::LoadFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    // ENOENT also covers a missing folder, so loading works before the first save. A file that
    // exists but is empty goes on to Parse and fails there with "EOF".
    if (errno == ENOENT) return Store();
    return util::PathError("open", path, errno);
  }
  std::string data;
  char buf[8192];
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Kept before close, which may overwrite errno.
      int e = errno;
      ::close(fd);
      return util::PathError("read", path, e);
    }
    if (n == 0) break;
    // Checked before appending, so data stays within the limit: exactly 16777216 bytes pass, one
    // more is refused.
    if (data.size() + static_cast<size_t>(n) > kMaxFileBytes) {
      ::close(fd);
      return Error::New(cat("read ", path, ": file larger than the limit of 16 MiB"));
    }
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return Parse(data);
}

Result<Store> Store::Load() {
  OSTCLI_TRY(std::string path, ConfigFilePath());
  return LoadFile(path);
}

// Writes each field even when it is empty. A new Profile field must be added both here and to
// kFields, or it is lost between save and load; unknown members of a loaded file are likewise gone
// after the next save.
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
  // For "/h/.config" this makes "/h", then "/h/.config"; starting at 1 skips the leading slash. A
  // folder that exists keeps its mode.
  for (size_t i = 1; i <= dir.size(); ++i) {
    if (i == dir.size() || dir[i] == '/') {
      ::mkdir(dir.substr(0, i).c_str(), 0700);
    }
  }
}

// write may take fewer bytes than offered, so the loop goes on with the rest. After false, errno
// still holds the reason.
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
  // mkstemp replaces the X's in tmp with the name it chose. Errors name the store's path, which
  // the user knows, rather than this one.
  int fd = ::mkstemp(tmp.data());
  if (fd < 0) return util::PathError("open", path, errno);
  // The caller passes errno as an argument, so it is read before close and unlink can change it.
  auto fail = [&](std::string_view op, int err) {
    ::close(fd);
    ::unlink(tmp.c_str());
    return util::PathError(op, path, err);
  };
  // The rename carries this mode along, so a store that was 0644 becomes 0600.
  if (::fchmod(fd, 0600) != 0) return fail("chmod", errno);
  if (!writeAll(fd, data)) return fail("write", errno);
  // The data must reach the disk before the rename, or a crash could leave the store's name on
  // incomplete content.
  if (::fsync(fd) != 0) return fail("sync", errno);
  // Does not use fail, which would close the descriptor a second time.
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
  // Failures from here on are ignored, since the new store is already in place.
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
  // Set before saving, because Save writes this object; if Save fails, the new name stays in
  // memory.
  active = name;
  return Save();
}

Result<bool> Store::Delete(const std::string& name, Console& console) {
  if (Get(name) == nullptr) return Error::New(cat("no profile named [", name, "]"));
  // At the end of input the answer is empty, which counts as a no.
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
