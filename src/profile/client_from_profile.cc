#include "profile/client_from_profile.h"

#include <vector>

#include "client/client.h"
#include "util/std_log.h"

namespace ostcli::profile {

ProfileClient ClientFromProfile(const Profile& profile) {
  ProfileClient out;
  std::vector<client::Opt> options;
  if (!profile.endpoint.empty()) options.push_back(client::WithEndpoint(profile.endpoint));
  // A profile with a token, or with only one of key id and secret, calls
  // without credentials; the token itself is sent nowhere.
  if (profile.token.empty() && !profile.key.empty() && !profile.secret.empty()) {
    options.push_back(
        client::WithCredentials(client::KeyCredentials(profile.key, profile.secret)));
  }
  if (Status st = profile.CheckClientSettings(); !st.ok()) {
    out.error = st.error();
    return out;
  }
  Result<std::unique_ptr<client::Client>> c =
      client::Client::New(profile.project, profile.collection, std::move(options));
  if (!c.ok()) {
    out.error = c.error();
    return out;
  }
  out.client = std::shared_ptr<client::Client>(std::move(c).value());
  out.close = [c = out.client] {
    // A close error is only logged: the command's own result stands.
    if (Status st = c->Close(); !st.ok()) util::LogPrint("error closing Client: " + st.error().Text());
  };
  return out;
}

}  // namespace ostcli::profile
