#include "profile/client_from_profile.h"

namespace ostcli::profile {

// Placeholder until the client library lands: checks what a client needs
// and builds none. The client library replaces the body with the real
// build (options, New, and a close function that logs a close error).
ProfileClient ClientFromProfile(const Profile& profile) {
  ProfileClient out;
  if (Status st = profile.CheckClientSettings(); !st.ok()) out.error = st.error();
  return out;
}

}  // namespace ostcli::profile
