#pragma once
// Fuzz targets of the talk parsers. Each returns false when an invariant breaks; the libFuzzer
// entry points beside this header trap on that.
#include <cstddef>
#include <cstdint>

namespace torvane::talk::fuzz {

// Front matter: keys hold no ":", the body ends with a line feed unless empty.
bool fuzz_front_matter(const uint8_t* data, size_t size);
// config.toml: a configuration that reads back from its own rendering unchanged.
bool fuzz_talk_config(const uint8_t* data, size_t size);
// Manifest text: a parsed manifest renders to a text that parses back to it.
bool fuzz_manifest(const uint8_t* data, size_t size);
// The bytes a peer sends to the accepting side of an exchange: nothing is ever written
// outside the sync root, not even through a symbolic link inside it.
bool fuzz_sync_receive(const uint8_t* data, size_t size);

}  // namespace torvane::talk::fuzz
