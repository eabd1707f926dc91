#include "profile/client_from_profile.h"

namespace ostcli::profile {

// Placeholder until the client library lands: checks what a client needs
// and builds none. The client library replaces the body with the real
// build (options, New, and a close function that logs a close error).
ProfileClient ClientFromProfile(const Profile& profile) {
  ProfileClient out;
  if (profile.project.empty()) {
    out.error = Error::New("project not set");
    return out;
  }
  if (profile.collection.empty()) {
    out.error = Error::New("collection not set");
    return out;
  }
  return out;
}

}  // namespace ostcli::profile
