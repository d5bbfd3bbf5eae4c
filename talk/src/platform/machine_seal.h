#pragma once
// Sealing of small secrets with a key that belongs to this machine: XChaCha20-Poly1305 under
// a 32-byte key kept in a file readable only by its owner (root). Any process of this machine
// that may read the key can unseal; a sealed text copied to another machine cannot be unsealed
// there.
#include <optional>
#include <string>
#include <string_view>

namespace torvane::talk {

// Seals `bytes`; the hex text of nonce, cipher text and tag, or nullopt when the key cannot
// be read or made. The key file is created (0600) when it is missing.
std::optional<std::string> machine_seal(const std::string& key_file, std::string_view bytes);
// The sealed bytes, or nullopt for odd or non-hex text, a missing or damaged key, a failed
// check, or bytes that are not UTF-8.
std::optional<std::string> machine_unseal(const std::string& key_file, std::string_view hex);

}  // namespace torvane::talk
