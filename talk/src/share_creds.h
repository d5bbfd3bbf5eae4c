#pragma once
// share_creds.json: the sealed NAS accounts of the service, one per UNC root (lower-cased).
// Every change is one serialised read, change and atomic rewrite; the file and the key are
// readable only by the service's own user.
#include <map>
#include <optional>
#include <string>
#include <string_view>

namespace torvane::talk {

struct NasCredentials {
  std::string user, pass;
};

using ShareCredentials = std::map<std::string, std::string>;  // lower-cased root -> sealed text

std::string share_creds_file(const std::string& data_folder);
// The machine key that seals the entries.
std::string share_seal_key_file(const std::string& data_folder);

// Pretty JSON, keys in byte order, no newline after the closing brace.
std::string share_creds_to_json(const ShareCredentials& creds);
// nullopt unless the text is a JSON object of texts.
std::optional<ShareCredentials> load_share_creds(std::string_view text);

// Seals "user\npass" and sets the entry of the root. Failures are logged (never with the
// account); the registration goes on without stored credentials.
void store_share_credentials(const std::string& data_folder, const std::string& root, const std::string& user,
                             const std::string& pass);
// The stored account of a root; nullopt when there is none or it cannot be unsealed or holds
// no line feed.
std::optional<NasCredentials> stored_share_credentials(const std::string& data_folder, const std::string& root);
// Drops the entry of a root (its last share was removed).
void forget_share_credentials(const std::string& data_folder, const std::string& root);

}  // namespace torvane::talk
